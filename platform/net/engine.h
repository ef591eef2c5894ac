// Inside the HTTP client: the curl thread and the state one transfer shares between that thread and
// the task that awaits it. Only platform/net's own sources include this header.
#pragma once

#include <curl/curl.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/net/http_client.h"

namespace tolvenmark::net::detail {

using Clock = std::chrono::steady_clock;

// Wakes the awaiting task. Holds at most one pending wake-up; the task re-reads the shared state
// after each one, so a wake-up that finds nothing new is harmless.
using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Body buffers of finished transfers, kept for the next ones: a fresh megabyte costs 256 page
// faults on first touch, on every download. A few are kept, enough for the loads that run at once.
class BufferPool {
 public:
  static constexpr std::size_t kKept = 4;
  // An empty buffer of at least `capacity` bytes, already touched when it comes from the pool.
  std::vector<std::byte> take(std::size_t capacity);
  void give_back(std::vector<std::byte> buffer);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::byte>> spare_;  // guarded by mutex_
};

// The signal belongs to the awaiting side's event loop, which may be shutting down or gone while
// the curl thread still holds the transfer (a client outlives the loops that used it). So the
// curl thread never touches the signal: it posts the wake-up to the loop, where a loop that is
// shutting down drops it unrun. The awaiting side lets go of signal and loop, on its own thread,
// before it gives the transfer up; from then on a wake-up goes nowhere.
struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(const rt::Executor& executor, std::shared_ptr<BufferPool> buffers)
      : buffers(std::move(buffers)), loop(executor), signal(std::make_unique<Signal>(executor, 1)) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Any thread.
  void wake() {
    std::lock_guard lock(signal_mutex);
    if (!loop) return;
    asio::post(*loop, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->send_signal();
    });
  }
  // Awaiting side only. Waiting on the signal needs no lock: only this side ever clears it.
  Signal& waiter() { return *signal; }
  void release_signal() {
    std::unique_ptr<Signal> released;
    std::lock_guard lock(signal_mutex);
    loop.reset();
    released = std::move(signal);
  }

  CURL* easy = nullptr;
  curl_slist* request_headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  // Touched only by the curl thread.
  Clock::time_point last_activity{};
  bool received_in_round = false;  // body bytes came in since the round's start
  bool connected = false;   // the read time-out runs from here on
  bool head_seen = false;   // later header lines are trailers and are ignored
  Headers pending_headers;  // the head being read

  // Curl thread, after each round of receiving: hands a waiting task what arrived in that round,
  // however little.
  void deliver_partial();

  const std::shared_ptr<BufferPool> buffers;

  // Touched only by the awaiting task: the chunk it was handed last.
  std::vector<std::byte> handed;

  std::mutex mutex;
  // Guarded by mutex. The head fields do not change once head_ready is set.
  bool head_ready = false;
  int status = 0;
  Headers headers;
  std::optional<std::uint64_t> content_length;
  std::vector<std::byte> inbox;      // body bytes not yet handed to the task
  std::vector<std::byte> spare;      // an empty buffer the task gave back, the next inbox
  // The task found the inbox empty and waits. It is woken once a batch of bytes has come in, or at
  // the end of the receiving round that brought fewer: waking it for every piece curl delivers
  // costs more than the hashing of that piece.
  bool awaiting_body = false;
  bool paused = false;               // the inbox is full; the curl thread waits for the task
  bool finished = false;             // the transfer left the curl thread, done or failed
  std::optional<NetError> error;     // why it failed, when it did
  bool aborted = false;              // dropped or cancelled by the task

 private:
  // On the awaiting side's loop.
  void send_signal() {
    std::lock_guard lock(signal_mutex);
    if (signal) signal->try_send(asio::error_code{}, true);
  }

  std::mutex signal_mutex;
  std::optional<rt::Executor> loop;  // guarded by signal_mutex
  std::unique_ptr<Signal> signal;    // guarded by signal_mutex
};

// One curl multi handle and the thread that drives it. Transfers are handed over by command; the
// thread is woken with curl_multi_wakeup so that a cancel takes effect at once.
class Engine {
 public:
  static std::expected<std::shared_ptr<Engine>, NetError> start(HttpSettings settings);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const HttpSettings& settings() const { return settings_; }
  const std::shared_ptr<BufferPool>& buffers() const { return buffers_; }

  void submit(std::shared_ptr<Transfer> transfer);
  // Drops the transfer from the curl thread, closing its connection. Marks it aborted first.
  void abort(std::shared_ptr<Transfer> transfer);
  // The task emptied a full inbox: let the transfer receive again.
  void resume(std::shared_ptr<Transfer> transfer);

  explicit Engine(HttpSettings settings, CURLM* multi);

 private:
  enum class Command { add, remove, resume };
  struct Order {
    Command command;
    std::shared_ptr<Transfer> transfer;
  };

  void post(Command command, std::shared_ptr<Transfer> transfer);
  void run();
  void carry_out(const Order& order);
  void collect_finished();
  // Fails transfers that waited longer than the read time-out; yields the time to the next such
  // deadline, at most one second.
  std::chrono::milliseconds enforce_read_timeout(Clock::time_point now);
  void finish(Transfer& transfer, std::optional<NetError> error);

  HttpSettings settings_;
  CURLM* multi_;
  std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>();
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;

  std::mutex mutex_;
  std::deque<Order> orders_;  // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  std::thread thread_;
};

NetError error_from_curl(CURLcode code, const char* detail);

}  // namespace tolvenmark::net::detail
