// The download limits' way of verifying a body while it streams in: the thread that receives
// copies each piece into a batch buffer (curl reuses its own receive buffer, so the bytes must
// leave it before the callback returns) and hands full batches to a second thread, which hashes
// them and, when given files, writes them there, or hands them to a third thread that writes them
// while it hashes the next. Receiving, hashing and writing thus overlap, as they do in the client,
// and nothing else is done: no event loop, no task wake-ups, one copy. The buffers and the threads
// live for the whole benchmark, as the client's do, so no run pays for mapping fresh memory.
//
//   HashingPipeline pipe(256 * 1024);
//   pipe.begin(fd, memfd);                // per body; -1 for either: not written there
//   pipe.add(data, size);                 // from the receiving thread, as often as needed
//   std::optional<std::string> hex = pipe.finish();   // nothing when a write failed
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  // How a body's batches are written, where begin() is given files.
  enum class Writes {
    after_hash,   // by the hashing thread, after it hashed the batch
    own_thread,   // by a third thread, while the hashing thread goes on with the next batch
  };

  explicit HashingPipeline(std::size_t batch, std::size_t buffers = 4) : batch_(batch) {
    storage_.resize(buffers);
    for (auto& buffer : storage_) {
      buffer.data = std::make_unique_for_overwrite<char[]>(batch);
      std::memset(buffer.data.get(), 0, batch);  // touched once here, never inside a run
      empty_.push_back(&buffer);
    }
    hasher_ = std::thread([this] { hash_batches(); });
    writer_ = std::thread([this] { write_batches(); });
  }
  ~HashingPipeline() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    hasher_.join();
    writer_.join();
  }
  HashingPipeline(const HashingPipeline&) = delete;
  HashingPipeline& operator=(const HashingPipeline&) = delete;

  // Each batch is hashed and written to `fd` and to `second_fd`, where they are not -1. With
  // `write_back`, the disk's writing of each batch written to `fd` is started at once
  // (sync_file_range), so that the flush at the end has less left to wait for.
  void begin(int fd, int second_fd = -1, bool write_back = false, Writes writes = Writes::after_hash) {
    fds_ = {fd, second_fd};
    write_back_ = write_back;
    writes_ = writes;
    written_ = 0;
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

  // Waits until every batch was hashed and written; the digest, or nothing when a write failed.
  std::optional<std::string> finish() {
    if (filling_) hand_over();
    std::unique_lock lock(mutex_);
    free_.wait(lock, [this] { return empty_.size() == storage_.size(); });
    auto hex = hash_.finish_hex();  // also starts the computation over for the next body
    if (write_failed_) return std::nullopt;
    return hex;
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t wrote = ::write(fd, data + done, size - done);
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    return true;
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
    ready_.notify_all();
  }

  void hash_batches() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return stop_ || !full_.empty(); });
      if (full_.empty()) return;  // stopping, with nothing left to do
      Buffer* buffer = full_.front();
      full_.pop_front();
      lock.unlock();
      hash_.update(std::string_view(buffer->data.get(), buffer->size));
      if (writes_ == Writes::after_hash) write(*buffer);
      lock.lock();
      if (writes_ == Writes::own_thread) {
        hashed_.push_back(buffer);
        ready_.notify_all();
      } else {
        empty_.push_back(buffer);
        free_.notify_one();
      }
    }
  }

  void write_batches() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return stop_ || !hashed_.empty(); });
      if (hashed_.empty()) return;
      Buffer* buffer = hashed_.front();
      hashed_.pop_front();
      lock.unlock();
      write(*buffer);
      lock.lock();
      empty_.push_back(buffer);
      free_.notify_one();
    }
  }

  // Batches are written in the order they were received: one thread writes them all.
  void write(const Buffer& buffer) {
    for (const int fd : fds_) {
      if (fd < 0 || write_failed_) continue;
      if (!write_all(fd, buffer.data.get(), buffer.size)) write_failed_ = true;
    }
    if (write_back_ && fds_[0] >= 0) {
      ::sync_file_range(fds_[0], static_cast<off_t>(written_), static_cast<off_t>(buffer.size), SYNC_FILE_RANGE_WRITE);
    }
    written_ += buffer.size;
  }

  const std::size_t batch_;
  std::vector<Buffer> storage_;
  std::thread hasher_, writer_;
  std::mutex mutex_;
  std::condition_variable ready_, free_;
  std::deque<Buffer*> full_, hashed_;
  std::vector<Buffer*> empty_;
  Buffer* filling_ = nullptr;  // the receiving thread's own
  bool stop_ = false;
  // Touched by the hashing thread only while a body runs, the writes' state by the thread that
  // writes; begin and finish are ordered with both through the mutex.
  crypto::Sha256 hash_;
  std::array<int, 2> fds_{-1, -1};
  bool write_back_ = false;
  Writes writes_ = Writes::after_hash;
  std::uint64_t written_ = 0;
  bool write_failed_ = false;
};

}  // namespace tolvenmark::bench
