// Page commands as the program's handler sees them: the call (name, arguments, caller), its answer and
// its progress channels. The IPC bridge (bridge.h) builds a CommandCall after the admission check and
// hands it to the handler registered on the AppBuilder. The program's handlers return a
// CommandResult, which give_answer turns into the call's one answer:
//
//   CommandResult cancel(App& app, const CommandCaller& caller, std::string request_id) {
//     ...
//     return std::string(kJsonNull);   // resolves with null; fail("display text") rejects with it
//   }
//   auto id = call.args.text("requestId");   // names the key and command when it fails
//   if (!id) call.answer.reject_text(id.error());
//   else give_answer(call.answer, cancel(app, {call.webview, call.origin}, std::move(*id)));
//
// Answers and channel messages may be given from any thread; they reach the page on the main thread
// in the order they were given.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/result.h"
#include "platform/shell/types.h"

namespace tolvenmark::shell {

class App;
class WebviewWindow;

// Where a call comes from. The page URL is the top-level document's URL as the browser reports it.
struct CommandOrigin {
  std::string window_label{};
  std::string webview_label{};
  std::string page_url{};
  bool local = false;  // the page is on the local page origin (origins.h)
};

// The page side of one invoke, implemented by a backend. The bridge calls its members on the main
// thread only, at most one of the three answers, and channel messages in the order they were sent;
// it also destroys the reply on the main thread, whichever thread lets go of the call last.
class InvokeReply {
 public:
  virtual ~InvokeReply() = default;
  virtual void resolve_json(std::string json) = 0;
  virtual void resolve_bytes(SealedBytes bytes) = 0;
  virtual void reject_json(std::string json) = 0;
  virtual void channel_message(std::uint64_t channel_id, std::string json) = 0;
};

namespace detail {
struct ReplyRoute;
struct ArgsData;
}  // namespace detail

// A progress channel that the page passed as an argument. Copyable; every copy sends to the same
// page-side channel. Messages sent after the page went away are dropped.
class ProgressChannel {
 public:
  std::uint64_t id() const { return id_; }
  // Sends one message, a JSON value as text; false when the event loop no longer takes work.
  bool send_json(std::string json) const;

  ProgressChannel(std::shared_ptr<detail::ReplyRoute> route, std::uint64_t id);

 private:
  std::shared_ptr<detail::ReplyRoute> route_;
  std::uint64_t id_;
};

// Bounds of a page's argument object, checked before it is parsed: a larger or deeper one is
// rejected with the argument error, so no message from a page can exhaust the stack or memory.
inline constexpr std::size_t kMaxArgsBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxArgsDepth = 128;

// The argument object of a call. Lookups fail with the shell's argument error, a text that names the
// key and the command, e.g. "command cancel_map_asset: argument requestId is missing".
class CommandArgs {
 public:
  CommandArgs();  // an empty object

  // The member as text; fails when missing or not a JSON string.
  Result<std::string> text(std::string_view key) const;
  // The member's value as compact JSON text, of any type, for a record reader to read.
  Result<std::string> json(std::string_view key) const;
  // The member as a progress channel ({"__tolvenmarkChannel": ID} on the wire).
  Result<ProgressChannel> channel(std::string_view key) const;
  bool has(std::string_view key) const;

  // The whole argument object as compact JSON text.
  std::string to_json() const;

  // Used by the bridge. Fails when the text is not a JSON object or is past the bounds above.
  static Result<CommandArgs> parse(std::string_view command, std::string_view json,
                                   std::shared_ptr<detail::ReplyRoute> route);

 private:
  std::shared_ptr<const detail::ArgsData> data_;
};

// The one answer of a call. Move-only; the first answer counts and later ones are ignored. An Answer
// dropped without answering rejects the call, so a page's promise never hangs.
class Answer {
 public:
  Answer() = default;
  explicit Answer(std::shared_ptr<detail::ReplyRoute> route);
  Answer(Answer&&) noexcept = default;
  Answer& operator=(Answer&& other) noexcept;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer();

  void resolve_json(std::string json);   // resolves with a JSON value, e.g. "null" or "true"
  void resolve_bytes(SealedBytes bytes);  // resolves with raw bytes (an ArrayBuffer in the page)
  // The same with a sealed copy of `bytes`, for small answers made in memory; rejects the call when
  // no memory file can be made.
  void resolve_bytes(std::span<const std::uint8_t> bytes);
  void reject_json(std::string json);    // rejects with a JSON value, e.g. a LoadOutcome object
  void reject_text(std::string_view text);  // rejects with a JSON string

  // False once answered (or for a moved-from Answer).
  bool pending() const;

 private:
  std::shared_ptr<detail::ReplyRoute> route_;
};

// What a command's handler gives back; the dispatcher makes it the call's one answer. A failure is
// a value like any other, so TM_TRY and TM_CO_TRY carry a display text from the handler's steps
// straight to the page.
struct CommandRejection {
  std::string json;  // the rejection as a JSON value

  CommandRejection(std::string text);  // a display text, sent as a JSON string (implicit, for TM_TRY)
  static CommandRejection of_json(std::string json);

 private:
  CommandRejection() = default;
};
using CommandReply = std::variant<std::string, SealedBytes>;  // a JSON value as text, or raw bytes
using CommandResult = std::expected<CommandReply, CommandRejection>;

inline constexpr std::string_view kJsonNull = "null";

// The calling window and page, as a handler sees them.
struct CommandCaller {
  std::shared_ptr<WebviewWindow> webview;  // window and webview share a label
  CommandOrigin origin{};
};

// The arguments of a command that takes none (whatever the page sent is not looked at).
struct NoArguments {};
inline Result<NoArguments> no_arguments(const CommandArgs&) { return NoArguments{}; }

// Gives `result` as the call's answer (the first answer counts, as with the members of Answer).
void give_answer(Answer& answer, CommandResult result);

struct CommandCall {
  std::string name{};
  CommandArgs args{};
  std::shared_ptr<WebviewWindow> webview;  // the calling webview window (window and webview share a label)
  CommandOrigin origin{};
  Answer answer{};
};

// The rejection of a raw answer that the page's side could not take (a memory file that is not
// sealed, or one it could not map).
inline constexpr std::string_view kRawAnswerUnreadable = "the raw answer could not be read";

// JSON text of a string (quotes and escapes; ill-formed UTF-8 becomes U+FFFD).
std::string json_string(std::string_view text);

}  // namespace tolvenmark::shell
