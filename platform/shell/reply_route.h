// Internal to the shell library: how a call's answers and channel messages travel to the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/command.h"

namespace tolvenmark::shell {

class PostTarget;

namespace detail {

struct ReplyRoute : std::enable_shared_from_this<ReplyRoute> {
  ReplyRoute() = default;
  ReplyRoute(const ReplyRoute&) = delete;
  ReplyRoute& operator=(const ReplyRoute&) = delete;
  // Hands the reply to the main thread when another thread lets go of the route last.
  ~ReplyRoute();

  // Not the application itself: a worker may answer after the application is destroyed.
  std::shared_ptr<PostTarget> main_loop;
  std::shared_ptr<InvokeReply> reply;
  std::string command;
  std::atomic<bool> answered{false};
  std::atomic<int> queued{0};

  // Runs the step with the reply on the main thread, after every step given before it.
  void deliver(std::move_only_function<void(InvokeReply&)> step);
  // True for the first answer only.
  bool take_answer();
};

}  // namespace detail
}  // namespace tolvenmark::shell
