// The download limits' way of verifying a body while it streams in, on two threads: the thread
// that receives copies each piece into a batch buffer (curl reuses its own receive buffer, so the
// bytes must leave it before the callback returns) and hands full batches to a second thread,
// which hashes them and, when given a file, writes them there. Receiving the next batch and
// hashing the last one thus overlap, as they do in the client, and nothing else is done: no
// event loop, no task wake-ups, one copy. The buffers and the thread live for the whole
// benchmark, as the client's do, so no run pays for mapping fresh memory.
//
//   HashingPipeline pipe(256 * 1024);
//   pipe.begin(fd);                       // per body; -1 to hash only
//   pipe.add(data, size);                 // from the receiving thread, as often as needed
//   std::optional<std::string> hex = pipe.finish();   // nothing when a write failed
#pragma once

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/sha256.h"

namespace tolvenmark::bench {

class HashingPipeline {
 public:
  explicit HashingPipeline(std::size_t batch, std::size_t buffers = 4) : batch_(batch) {
    storage_.resize(buffers);
    for (auto& buffer : storage_) {
      buffer.data = std::make_unique_for_overwrite<char[]>(batch);
      std::memset(buffer.data.get(), 0, batch);  // touched once here, never inside a run
      empty_.push_back(&buffer);
    }
    thread_ = std::thread([this] { work(); });
  }
  ~HashingPipeline() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  HashingPipeline(const HashingPipeline&) = delete;
  HashingPipeline& operator=(const HashingPipeline&) = delete;

  void begin(int fd) {
    fd_ = fd;
    write_failed_ = false;
  }

  void add(const char* data, std::size_t size) {
    while (size > 0) {
      if (!filling_) {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [this] { return !empty_.empty(); });
        filling_ = empty_.back();
        empty_.pop_back();
        filling_->size = 0;
      }
      const std::size_t n = std::min(size, batch_ - filling_->size);
      std::memcpy(filling_->data.get() + filling_->size, data, n);
      filling_->size += n;
      data += n;
      size -= n;
      if (filling_->size == batch_) hand_over();
    }
  }

  std::optional<std::string> finish() {
    if (filling_) hand_over();
    std::unique_lock lock(mutex_);
    end_of_body_ = true;
    ready_.notify_one();
    done_.wait(lock, [this] { return !end_of_body_; });
    auto hex = hash_.finish_hex();  // also starts the computation over for the next body
    if (write_failed_) return std::nullopt;
    return hex;
  }

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  void hand_over() {
    {
      std::lock_guard lock(mutex_);
      full_.push_back(std::exchange(filling_, nullptr));
    }
    ready_.notify_one();
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return stop_ || end_of_body_ || !full_.empty(); });
      if (!full_.empty()) {
        Buffer* buffer = full_.front();
        full_.pop_front();
        lock.unlock();
        consume(*buffer);
        lock.lock();
        empty_.push_back(buffer);
        free_.notify_one();
        continue;
      }
      if (end_of_body_) {
        end_of_body_ = false;
        done_.notify_one();
        continue;
      }
      return;  // stopping, with nothing left to do
    }
  }

  void consume(const Buffer& buffer) {
    hash_.update(std::string_view(buffer.data.get(), buffer.size));
    if (fd_ < 0 || write_failed_) return;
    for (std::size_t done = 0; done < buffer.size;) {
      const ssize_t wrote = ::write(fd_, buffer.data.get() + done, buffer.size - done);
      if (wrote <= 0) {
        write_failed_ = true;
        return;
      }
      done += static_cast<std::size_t>(wrote);
    }
  }

  const std::size_t batch_;
  std::vector<Buffer> storage_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_, free_, done_;
  std::deque<Buffer*> full_;
  std::vector<Buffer*> empty_;
  Buffer* filling_ = nullptr;  // the receiving thread's own
  bool end_of_body_ = false;
  bool stop_ = false;
  // Touched by the hashing thread only while a body runs; begin and finish are ordered with it
  // through the mutex.
  crypto::Sha256 hash_;
  int fd_ = -1;
  bool write_failed_ = false;
};

}  // namespace tolvenmark::bench
