/*
 * Evaluates an expression in a webview and hands its result back to a waiting task through a
 * one-shot channel. evaluate_page_script makes the channel, parks the sender in a slot shared with
 * the eval callback, then waits on the receiver until a deadline. on_script_result takes the
 * sender out under the slot's mutex and sends what decode_script_result makes of the reported
 * text. Each failure is recorded as an event and returned as nothing.
 */
#include "src/page_script/page_script.h"

#include "platform/json/reader.h"
#include "platform/runtime/time.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"
#include "src/runtime_log/runtime_log.h"

namespace tolvenmark::page_script {

using runtime_log::Details;
using runtime_log::record_event;

std::optional<std::string> decode_script_result(std::string_view reported) {
  // The raw size is checked before any parsing, so for example a 20000-byte report returns nothing
  // without calling json::read.
  if (reported.size() > kMaxReportedResult) return std::nullopt;
  auto decoded = json::read<std::string>(reported);
  // This limit applies after unescaping, so a report within the raw limit can still decode to more
  // than 8192 bytes and be refused.
  if (!decoded || decoded->size() > kMaxDecodedResult) return std::nullopt;
  return *std::move(decoded);
}

void on_script_result(ScriptResultSlot& slot, std::string reported) {
  std::optional<rt::OneshotSender<std::optional<std::string>>> sender;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.sender) return;
    // The sender leaves the slot under the lock, so a second call finds it empty and returns; the
    // send itself happens after the lock is released.
    sender.swap(slot.sender);
  }
  // A waiting side that has given up drops the message; nothing else to do then.
  (void)sender->send(decode_script_result(reported));
}

rt::Task<std::optional<std::string>> evaluate_page_script(shell::App& app,
                                                          std::shared_ptr<shell::WebviewWindow> webview,
                                                          std::string expression, rt::SteadyDuration timeout) {
  const std::string label = webview->label();
  auto [sender, receiver] = rt::make_oneshot<std::optional<std::string>>();
  auto slot = std::make_shared<ScriptResultSlot>();
  slot->sender.emplace(std::move(sender));

  // The callback owns the slot: when the shell discards it uncalled, the sender goes with it and
  // the channel closes.
  auto callback = [slot](std::string reported) { on_script_result(*slot, std::move(reported)); };
  // A non-string value such as a number stringifies to text that is not one JSON string, so it
  // arrives as nothing and ends as invalid-result.
  auto requested = webview->eval("JSON.stringify(" + expression + ")", std::move(callback));
  slot.reset();
  if (!requested) {
    record_event(app, label, "script-dispatch-failed");
    co_return std::nullopt;
  }

  const auto deadline = co_await rt::steady_now() + timeout;
  auto received = co_await receiver.receive_until(deadline);
  // A message that holds nothing (a result that did not decode) falls through and is recorded as
  // invalid-result.
  if (received && *received) co_return std::move(**received);

  std::string_view reason = kReasonInvalidResult;
  // Any missing message other than a time-out is recorded as callback-dropped.
  if (!received) reason = received.error() == rt::NoMessage::TimedOut ? kReasonTimeout : kReasonCallbackDropped;
  record_event(app, label, "script-read-failed", Details().add("reason", reason));
  co_return std::nullopt;
}

}  // namespace tolvenmark::page_script
