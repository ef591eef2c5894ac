// Reading a value from the page a webview shows: the expression is evaluated as
// JSON.stringify(expression), and the waiting task receives that JSON text within a time-out.
// Every failure is recorded in the runtime log under the webview's label; the caller only learns
// that there is no value.
//
//   auto text = co_await evaluate_page_script(app, main, std::string(kReadyMarkExpression), 2s);
//   if (!text) co_return;   // "script-read-failed" or "script-dispatch-failed" is in the log
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/runtime/virtual_clock.h"

namespace tolvenmark::shell {
class App;
class WebviewWindow;
}  // namespace tolvenmark::shell

namespace tolvenmark::page_script {

// The result text the browser reports may be at most this long; the decoded string at most kMaxDecoded.
inline constexpr std::size_t kMaxReportedResult = 16384;
inline constexpr std::size_t kMaxDecodedResult = 8192;

inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonCallbackDropped = "callback-dropped";
inline constexpr std::string_view kReasonInvalidResult = "invalid-result";

// The decoded string of a reported result, or nothing when it is too long or not one JSON string.
std::optional<std::string> decode_script_result(std::string_view reported);

// The result callback's shared slot: taking the sender out is a one-time step.
struct ScriptResultSlot {
  std::mutex mutex;
  std::optional<rt::OneshotSender<std::optional<std::string>>> sender;
};

// The result callback: sends the decoded text, or nothing for an unusable result.
void on_script_result(ScriptResultSlot& slot, std::string reported);

// Runs on a task of the async runtime; the caller must hold no lock while it waits.
rt::Task<std::optional<std::string>> evaluate_page_script(shell::App& app,
                                                          std::shared_ptr<shell::WebviewWindow> webview,
                                                          std::string expression, rt::SteadyDuration timeout);

}  // namespace tolvenmark::page_script
