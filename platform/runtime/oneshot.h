// One-shot channel: one message from one sender to one receiver. A sender dropped without
// sending closes the channel, which the receiver tells apart from a message and from a deadline
// that passed. Senders may be used from any thread, runtime or not (a shell callback).
//
//   auto [sender, receiver] = tolvenmark::rt::make_oneshot<std::optional<std::string>>();
//   shell.evaluate(script, [sender = std::move(sender)](auto text) mutable { sender.send(text); });
//   auto got = co_await receiver.receive_until(deadline);   // value, NoMessage::Closed or ::TimedOut
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/detail/parked.h"
#include "platform/runtime/task.h"
#include "platform/runtime/virtual_clock.h"

namespace tolvenmark::rt {

enum class NoMessage {
  Closed,    // the sender was dropped without sending
  TimedOut,  // the deadline passed first
};

template <typename T>
using Received = std::expected<T, NoMessage>;

namespace detail {

struct OneshotCore {
  std::mutex mutex;
  ParkedList receivers;
  bool ready = false;  // a message was sent or the sender is gone (under mutex)
  bool receiver_gone = false;

  // Marks the channel ready and wakes the receiver; `lock` holds `mutex` and is released.
  void settle(std::unique_lock<std::mutex>& lock);
  Task<void> until_ready();
  // Ends when the channel is ready or the deadline has passed, whichever comes first.
  Task<void> until_ready_or(SteadyTime deadline);
};

template <typename T>
struct OneshotState : OneshotCore {
  std::optional<T> message;
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Hands the message over; false (and the message dropped) when the receiver is gone or the
  // sender was used already.
  bool send(T message) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    if (state->receiver_gone) return false;
    state->message.emplace(std::move(message));
    state->settle(lock);
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->settle(lock);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The message, or Closed. Receiving again after a message yields Closed.
  Task<Received<T>> receive() {
    co_await state_->until_ready();
    co_return take();
  }

  // As receive, but TimedOut once `deadline` passes on the runtime's clock. When the message (or
  // the close) and the deadline are both there at the same check, the message wins.
  Task<Received<T>> receive_until(SteadyTime deadline) {
    co_await state_->until_ready_or(deadline);
    co_return take_or_timed_out();
  }

  // The message or Closed when ready now, otherwise nothing.
  std::optional<Received<T>> try_receive() {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->ready) return std::nullopt;
    }
    return take();
  }

 private:
  Received<T> take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->message) return std::unexpected(NoMessage::Closed);
    Received<T> out(std::move(*state_->message));
    state_->message.reset();
    return out;
  }

  Received<T> take_or_timed_out() {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->ready) return std::unexpected(NoMessage::TimedOut);
    }
    return take();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tolvenmark::rt
