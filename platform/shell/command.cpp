#include "platform/shell/command.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/json/value.h"
#include "platform/shell/app.h"
#include "platform/shell/origins.h"
#include "platform/shell/reply_route.h"

namespace tolvenmark::shell {

namespace {

using Json = tolvenmark::json::Value;

std::string dump(const Json& value) { return tolvenmark::json::write_compact(value); }

std::string no_answer_text(std::string_view command) {
  return "command " + std::string(command) + " ended without an answer";
}

// The deepest nesting of arrays and objects in a JSON text, counted without parsing it, so that a
// page's message is measured before anything recurses over it.
std::size_t nesting_depth(std::string_view json) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<std::uint64_t> channel_id(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto found = value.find(std::string(kChannelKey));
  if (found == value.end() || !found->is_number_unsigned()) return std::nullopt;
  auto id = found->get<std::uint64_t>();
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace

namespace detail {

struct ArgsData {
  std::string command;
  Json object = Json::object();
  std::shared_ptr<ReplyRoute> route;
};

// Straight through on the main thread unless earlier steps still wait in the queue, so that the
// page sees everything in the order it was given.
void ReplyRoute::deliver(std::move_only_function<void(InvokeReply&)> step) {
  auto self = shared_from_this();
  if (main_loop->is_main_thread() && queued.load() == 0) {
    step(*reply);
    return;
  }
  auto job = [self, step = std::move(step)]() mutable {
    step(*self->reply);
    self->queued.fetch_sub(1);
  };
  queued.fetch_add(1);
  // A step for an application that has ended is dropped.
  if (!main_loop->defer(std::move(job))) queued.fetch_sub(1);
}

bool ReplyRoute::take_answer() { return !answered.exchange(true); }

namespace {

// Replies on their way to the main thread to be destroyed there; one whose loop has ended stays
// here until the process ends.
std::mutex releasing_mutex;
std::vector<std::shared_ptr<InvokeReply>>& releasing() {
  static auto* replies = new std::vector<std::shared_ptr<InvokeReply>>();
  return *replies;
}

}  // namespace

// A task's answer reaches the page on the main thread, but the task's own hold on the route usually
// ends on its worker, and sometimes after the main thread's: the reply would be destroyed there. A
// backend's reply holds the engine's objects (the GTK shell's holds the engine's script message
// reply, whose last release answers an unanswered message through the engine's script context), so
// it is destroyed on the main thread. Once the loop is gone nothing runs there any more, and the
// reply is kept instead.
ReplyRoute::~ReplyRoute() {
  if (!reply || !main_loop || main_loop->is_main_thread()) return;
  const InvokeReply* key = reply.get();
  {
    std::lock_guard lock(releasing_mutex);
    releasing().push_back(std::move(reply));
  }
  (void)main_loop->defer([key] {
    std::shared_ptr<InvokeReply> released;
    {
      std::lock_guard lock(releasing_mutex);
      auto& replies = releasing();
      auto found = std::ranges::find_if(replies, [key](const auto& held) { return held.get() == key; });
      if (found == replies.end()) return;
      released = std::move(*found);
      replies.erase(found);
    }
  });
}

}  // namespace detail

std::string json_string(std::string_view text) {
  tolvenmark::json::Writer out;
  return out.string(text).take();
}

ProgressChannel::ProgressChannel(std::shared_ptr<detail::ReplyRoute> route, std::uint64_t id)
    : route_(std::move(route)), id_(id) {}

bool ProgressChannel::send_json(std::string json) const {
  if (!route_) return false;
  std::uint64_t id = id_;
  route_->deliver([id, json = std::move(json)](InvokeReply& reply) mutable {
    reply.channel_message(id, std::move(json));
  });
  return true;
}

CommandArgs::CommandArgs() : data_(std::make_shared<detail::ArgsData>()) {}

Result<CommandArgs> CommandArgs::parse(std::string_view command, std::string_view json,
                                       std::shared_ptr<detail::ReplyRoute> route) {
  auto data = std::make_shared<detail::ArgsData>();
  data->command = std::string(command);
  data->route = std::move(route);
  if (json.size() > kMaxArgsBytes) return fail("command " + data->command + ": the arguments are too large");
  if (nesting_depth(json) > kMaxArgsDepth) {
    return fail("command " + data->command + ": the arguments are nested too deeply");
  }
  if (!json.empty()) {
    auto parsed = tolvenmark::json::parse_value(json, static_cast<int>(kMaxArgsDepth));
    if (!parsed || !parsed->is_object()) {
      return fail("command " + data->command + ": the arguments are not a JSON object");
    }
    data->object = std::move(*parsed);
  }
  CommandArgs args;
  args.data_ = std::move(data);
  return args;
}

namespace {

Result<const Json*> member(const detail::ArgsData& data, std::string_view key) {
  auto found = data.object.find(std::string(key));
  if (found == data.object.end()) {
    return fail("command " + data.command + ": argument " + std::string(key) + " is missing");
  }
  return &*found;
}

std::string wrong_type(const detail::ArgsData& data, std::string_view key, std::string_view expected) {
  return "command " + data.command + ": argument " + std::string(key) + " must be " + std::string(expected);
}

}  // namespace

Result<std::string> CommandArgs::text(std::string_view key) const {
  const Json* value = TM_TRY(member(*data_, key));
  if (!value->is_string()) return fail(wrong_type(*data_, key, "a string"));
  return value->get<std::string>();
}

Result<std::string> CommandArgs::json(std::string_view key) const {
  const Json* value = TM_TRY(member(*data_, key));
  return dump(*value);
}

Result<ProgressChannel> CommandArgs::channel(std::string_view key) const {
  const Json* value = TM_TRY(member(*data_, key));
  auto id = channel_id(*value);
  if (!id || !data_->route) return fail(wrong_type(*data_, key, "a progress channel"));
  return ProgressChannel(data_->route, *id);
}

bool CommandArgs::has(std::string_view key) const { return data_->object.contains(std::string(key)); }

std::string CommandArgs::to_json() const { return dump(data_->object); }

Answer::Answer(std::shared_ptr<detail::ReplyRoute> route) : route_(std::move(route)) {}

Answer& Answer::operator=(Answer&& other) noexcept {
  if (this != &other) {
    if (pending()) reject_text(no_answer_text(route_->command));
    route_ = std::move(other.route_);
  }
  return *this;
}

Answer::~Answer() {
  if (pending()) reject_text(no_answer_text(route_->command));
}

bool Answer::pending() const { return route_ && !route_->answered.load(); }

void Answer::resolve_json(std::string json) {
  if (!route_ || !route_->take_answer()) return;
  route_->deliver([json = std::move(json)](InvokeReply& reply) mutable { reply.resolve_json(std::move(json)); });
}

void Answer::resolve_bytes(SealedBytes bytes) {
  if (!route_ || !route_->take_answer()) return;
  auto shared = std::make_shared<SealedBytes>(std::move(bytes));
  route_->deliver([shared](InvokeReply& reply) { reply.resolve_bytes(std::move(*shared)); });
}

void Answer::resolve_bytes(std::span<const std::uint8_t> bytes) {
  auto sealed = SealedBytes::copy_of(bytes);
  if (!sealed) {
    reject_text("command " + (route_ ? route_->command : std::string()) + ": " + sealed.error());
    return;
  }
  resolve_bytes(std::move(*sealed));
}

void Answer::reject_json(std::string json) {
  if (!route_ || !route_->take_answer()) return;
  route_->deliver([json = std::move(json)](InvokeReply& reply) mutable { reply.reject_json(std::move(json)); });
}

void Answer::reject_text(std::string_view text) { reject_json(json_string(text)); }

CommandRejection::CommandRejection(std::string text) : json(json_string(text)) {}

CommandRejection CommandRejection::of_json(std::string json) {
  CommandRejection rejection;
  rejection.json = std::move(json);
  return rejection;
}

void give_answer(Answer& answer, CommandResult result) {
  if (!result) {
    answer.reject_json(std::move(result.error().json));
    return;
  }
  if (auto* json = std::get_if<std::string>(&*result)) answer.resolve_json(std::move(*json));
  else answer.resolve_bytes(std::move(std::get<SealedBytes>(*result)));
}

}  // namespace tolvenmark::shell
