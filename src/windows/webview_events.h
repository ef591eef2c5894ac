// The embedded browser's own events in the runtime log, and the main webview's settings. The events
// make start-up problems visible in the diagnostics export; a crashed browser or renderer process of
// `main` opens the recovery dialog. The settings switch off the browser's own shortcut keys and
// zooming in `main` and install the F11 handler.
//
// Both jobs run on the main thread with the webview's controller (WebviewWindow::with_controller);
// failures inside them only reach the runtime log (and, for the settings, standard error and the
// recovery dialog).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/shell/controller.h"

namespace tolvenmark::shell {
class App;
class WebviewWindow;
}  // namespace tolvenmark::shell

namespace tolvenmark::windows {

inline constexpr std::string_view kWebviewSettingsFailed = "无法配置客户端快捷键，请更新 WebKitGTK 运行库：";

// Records "webview-attached" and registers the three event handlers for the webview `label`.
void attach_webview_event_handlers(shell::App& app, std::string label, shell::BrowserController& controller);

// The settings of the main webview and its F11 handler.
void configure_webview_settings(shell::App& app, shell::BrowserController& controller);

shell::HResult on_navigation_starting(shell::App& app, std::string_view label, const shell::NavigationStarting& event);
shell::HResult on_navigation_completed(shell::App& app, std::string_view label,
                                       const shell::NavigationCompleted& event);
shell::HResult on_process_failed(shell::App& app, std::string_view label, const shell::ProcessFailed& event);

// Hands the attachment job to the webview; only a refused request is an error.
Result<void> attach_webview(shell::App& app, shell::WebviewWindow& webview);

// The same for `main`, followed by its settings once the first request was accepted.
Result<void> attach_main_webview(shell::App& app, shell::WebviewWindow& main);

}  // namespace tolvenmark::windows
