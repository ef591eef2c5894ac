#include "platform/runtime/semaphore.h"

#include <memory>

#include "platform/runtime/detail/park.h"

namespace tolvenmark::rt {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void SemaphorePermit::release() {
  if (!owner_) return;
  auto* owner = owner_;
  owner_ = nullptr;
  owner->give_back();
}

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  // A free permit with tasks in line cannot happen (a released permit goes straight to the first
  // in line), so this check alone keeps try_acquire from jumping the line.
  if (available_ == 0) return std::nullopt;
  --available_;
  return SemaphorePermit(this);
}

Task<SemaphorePermit> Semaphore::acquire() {
  // Either a free permit is claimed here, or a releaser hands its permit over when it wakes us.
  co_await detail::park(mutex_, waiting_, [this] {
    if (available_ == 0) return false;
    --available_;
    return true;
  });
  co_return SemaphorePermit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void Semaphore::give_back() {
  std::shared_ptr<detail::Parked> next;
  {
    std::lock_guard lock(mutex_);
    next = detail::take_first(waiting_);
    if (!next) ++available_;
  }
  if (next) next->wake(std::error_code{});
}

}  // namespace tolvenmark::rt
