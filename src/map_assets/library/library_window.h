// The caller check of the map library commands: they answer only the window labelled "library"
// while it shows the local page "library.html". The capability table also lets them through from
// `main` on a local page, and a library window can be led to another URL; both are refused here.
//
//   auto check = [webview = call.webview] { return require_library_window(*webview); };
//   auto checked = co_await rt::run_blocking(std::move(check));   // the URL query waits for the main thread
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::shell {
class WebviewWindow;
}

namespace tolvenmark::map_assets {

inline constexpr std::string_view kLibraryWindowOnly = "此操作只用于本地地图资源窗口";

// The rule on what the shell reported: the label, and the current URL or the failure to get it.
Result<void> require_library_window(std::string_view label, const Result<std::string>& current_url);

// The same on the webview itself; asks the shell for its current URL, which from a thread other
// than the main thread waits for the main thread's answer.
Result<void> require_library_window(shell::WebviewWindow& webview);

// The check as a command task runs it: the URL query on the blocking pool, so that no worker thread
// waits for the main thread. A missing webview, or a query that was lost, fails the check.
rt::Task<Result<void>> check_library_caller(std::shared_ptr<shell::WebviewWindow> webview);

}  // namespace tolvenmark::map_assets
