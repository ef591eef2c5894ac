/*
 * Drives one curl multi handle on a thread of its own. Callers queue add, remove and resume orders
 * under `mutex_` and wake the thread with `curl_multi_wakeup`. Each round the thread applies the
 * queued orders, runs curl (whose callbacks fill the transfers), stamps activity, hands partial
 * bodies to waiting tasks, collects finished transfers and fails stalled ones before polling
 * again. Every transfer leaves through `finish`, which records the outcome once and wakes the
 * awaiting side. `active_` holds a shared_ptr to each transfer, so a transfer stays alive while
 * curl uses it.
 */
#include "platform/net/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace tolvenmark::net::detail {

namespace {

// `curl_global_init` is not thread-safe and must run before any multi handle is made; call_once
// runs it exactly once, even when several engines start at the same time.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// First fit: the first spare buffer whose capacity covers the request is moved out of the pool.
// Otherwise a new buffer is reserved, outside the lock, and its pages are not yet touched.
std::vector<std::byte> BufferPool::take(std::size_t capacity) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
      if (it->capacity() < capacity) continue;
      std::vector<std::byte> buffer = std::move(*it);
      spare_.erase(it);
      return buffer;
    }
  }
  std::vector<std::byte> buffer;
  buffer.reserve(capacity);
  return buffer;
}

void BufferPool::give_back(std::vector<std::byte> buffer) {
  // A buffer without capacity, such as a moved-from one, has nothing to offer. `clear` keeps the
  // capacity. Past `kKept` spares, the buffer is freed when it goes out of scope here.
  if (buffer.capacity() == 0) return;
  buffer.clear();
  std::lock_guard lock(mutex_);
  if (spare_.size() < kKept) spare_.push_back(std::move(buffer));
}

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (request_headers) curl_slist_free_all(request_headers);
  // `give_back` drops empty buffers, so handing back all three costs nothing for those that were
  // moved out.
  buffers->give_back(std::move(inbox));
  buffers->give_back(std::move(handed));
  buffers->give_back(std::move(spare));
}

// Clearing `awaiting_body` under the lock means that later rounds do not wake the task again until
// it re-arms the flag in `take_next`. The wake-up is posted outside the lock.
void Transfer::deliver_partial() {
  {
    std::lock_guard lock(mutex);
    if (!awaiting_body || inbox.empty()) return;
    awaiting_body = false;
  }
  wake();
}

NetError error_from_curl(CURLcode code, const char* detail) {
  // curl's error buffer is preferred when it holds text; otherwise the generic message for the
  // code is used.
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {NetError::Kind::timeout, std::move(text)};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {NetError::Kind::invalid_request, std::move(text)};
    default:
      return {NetError::Kind::network, std::move(text)};
  }
}

// The thread holds a raw pointer. This works because the destructor joins the thread before the
// engine's members go away. If the thread cannot start, `engine` is destroyed on return: `thread_`
// is not joinable, so only the multi handle is cleaned up.
std::expected<std::shared_ptr<Engine>, NetError> Engine::start(HttpSettings settings) {
  init_curl_once();
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(NetError{NetError::Kind::network, "the HTTP client could not be created"});
  auto engine = std::make_shared<Engine>(std::move(settings), multi);
  try {
    engine->thread_ = std::thread([raw = engine.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(
        NetError{NetError::Kind::network, fmt::format("the HTTP client thread could not start: {}", e.what())});
  }
  return engine;
}

Engine::Engine(HttpSettings settings, CURLM* multi) : settings_(std::move(settings)), multi_(multi) {}

Engine::~Engine() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under `mutex_` before the wake-up, so `run` sees it at the top of its next
    // loop and fails the remaining transfers before `join` returns.
    stopping_ = true;
  }
  if (thread_.joinable()) {
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  curl_multi_cleanup(multi_);
}

void Engine::submit(std::shared_ptr<Transfer> transfer) { post(Command::add, std::move(transfer)); }

void Engine::abort(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(transfer->mutex);
    transfer->aborted = true;
    if (transfer->finished) return;
  }
  post(Command::remove, std::move(transfer));
}

void Engine::resume(std::shared_ptr<Transfer> transfer) { post(Command::resume, std::move(transfer)); }

void Engine::post(Command command, std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    // The order is queued before the wake-up, so the poll that the wake-up ends finds it waiting.
    orders_.push_back({command, std::move(transfer)});
  }
  curl_multi_wakeup(multi_);
}

void Engine::run() {
  for (;;) {
    std::deque<Order> orders;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // The queue is swapped out in one step, so callers are never blocked while curl runs.
      orders.swap(orders_);
    }
    for (const auto& order : orders) carry_out(order);
    orders.clear();

    int running = 0;
    // The header, body and connect callbacks in http_client.cpp run inside this call, on this
    // thread.
    curl_multi_perform(multi_, &running);
    const auto round_end = Clock::now();
    for (auto& [raw, transfer] : active_) {
      // One clock read per round stamps only the transfers that got body bytes during that round.
      if (std::exchange(transfer->received_in_round, false)) transfer->last_activity = round_end;
      transfer->deliver_partial();
    }
    collect_finished();
    auto wait = enforce_read_timeout(round_end);
    // curl shortens the wait to its own next time-out; curl_multi_wakeup ends it early.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  // Transfers still held at shutdown end with an error, so no awaiting task waits forever.
  for (auto& [raw, transfer] : active_) {
    curl_multi_remove_handle(multi_, transfer->easy);
    finish(*transfer, NetError{NetError::Kind::network, "the HTTP client was closed"});
  }
  active_.clear();
}

void Engine::carry_out(const Order& order) {
  Transfer& transfer = *order.transfer;
  switch (order.command) {
    case Command::add: {
      {
        std::lock_guard lock(transfer.mutex);
        // `abort` sets `aborted` at once, while the add may still be queued. A Response dropped
        // that early is never handed to curl, and the remove that follows finds nothing in
        // `active_`.
        if (transfer.aborted) return;
      }
      transfer.last_activity = Clock::now();
      if (CURLMcode code = curl_multi_add_handle(multi_, transfer.easy); code != CURLM_OK) {
        finish(transfer, NetError{NetError::Kind::network, curl_multi_strerror(code)});
        return;
      }
      // Keyed by the same pointer stored as `CURLOPT_PRIVATE`, so `collect_finished` can map a
      // curl handle back to its transfer.
      active_.emplace(&transfer, order.transfer);
      return;
    }
    case Command::remove: {
      auto it = active_.find(&transfer);
      if (it == active_.end()) return;
      // Removing an unfinished transfer makes curl close its connection rather than reuse it.
      curl_multi_remove_handle(multi_, transfer.easy);
      finish(transfer, NetError{NetError::Kind::cancelled, "the transfer was cancelled"});
      active_.erase(it);
      return;
    }
    case Command::resume: {
      // A transfer that has already finished, or was dropped, is no longer in `active_`; curl must
      // not be touched for it.
      if (!active_.contains(&transfer)) return;
      // A wait on a slow reader is not a wait on the server.
      transfer.last_activity = Clock::now();
      curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
      return;
    }
  }
}

void Engine::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    // A message for a transfer that was already removed by abort or time-out is skipped. The
    // shared_ptr is moved out before `erase`, so the transfer outlives `finish`.
    if (message->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode result = message->data.result;
    auto it = active_.find(raw);
    if (it == active_.end()) continue;
    auto transfer = std::move(it->second);
    active_.erase(it);
    std::optional<NetError> error;
    if (result != CURLE_OK) error = error_from_curl(result, transfer->error_text);
    // The message points into the handle; read it before the handle leaves the multi.
    curl_multi_remove_handle(multi_, transfer->easy);
    finish(*transfer, std::move(error));
  }
}

// Unconnected transfers are left to curl's connect time-out, and paused ones are waiting on the
// reader. For example, with a 30000 ms limit and the last activity 29.4 s ago, the deadline is 600
// ms away and the wait becomes min(1000, 600) = 600 ms.
std::chrono::milliseconds Engine::enforce_read_timeout(Clock::time_point now) {
  const auto limit = settings_.read_timeout;
  auto wait = std::chrono::milliseconds(1000);
  for (auto it = active_.begin(); it != active_.end();) {
    Transfer& transfer = *it->second;
    bool paused = false;
    {
      std::lock_guard lock(transfer.mutex);
      paused = transfer.paused;
    }
    if (!transfer.connected || paused) {
      ++it;
      continue;
    }
    const auto deadline = transfer.last_activity + limit;
    if (now >= deadline) {
      auto keep = std::move(it->second);
      it = active_.erase(it);
      curl_multi_remove_handle(multi_, keep->easy);
      finish(*keep, NetError{NetError::Kind::timeout,
                             fmt::format("no data from the server for {} ms", limit.count())});
      continue;
    }
    // Rounding up keeps the poll from ending just before the deadline and spinning through an
    // empty round.
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    ++it;
  }
  return wait;
}

void Engine::finish(Transfer& transfer, std::optional<NetError> error) {
  {
    std::lock_guard lock(transfer.mutex);
    // Only the first outcome counts; a time-out followed by curl's own completion cannot overwrite
    // it.
    if (transfer.finished) return;
    transfer.finished = true;
    transfer.error = std::move(error);
    if (!transfer.head_ready && !transfer.error) {
      // A complete answer without a blank line after its head cannot come from HTTP/1.1 or 2,
      // but its status is still the best account of it.
      long status = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      transfer.status = static_cast<int>(status);
      transfer.headers = std::move(transfer.pending_headers);
      transfer.head_ready = true;
    }
  }
  transfer.wake();
}

}  // namespace tolvenmark::net::detail
