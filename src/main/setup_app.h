// The setup hook: runs once on the main thread when the event loop is ready, creates the shared
// state in a fixed order, writes the first runtime-log events, begins the supervised connection to
// the trainer site and opens the main window on the start page.
#pragma once

#include <filesystem>
#include <string>

#include "platform/base/result.h"
#include "src/runtime_log/runtime_log.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::entry {

inline constexpr std::string_view kWindowCreateFailedCaption = "Tolvenmark · 启动失败";
inline constexpr std::string_view kWindowCreateFailedText =
    "客户端页面初始化失败。请检查 WebView2 或安全软件的拦截记录。启动日志已尝试保存到应用日志目录。";

// The three environment variables whose presence (not value) the "startup" event records.
inline constexpr std::string_view kBrowserArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kRuntimeFolderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr std::string_view kDataFolderVariable = "WEBVIEW2_USER_DATA_FOLDER";

// Creates the directory with its parents and a temporary file in it, which is deleted at once.
bool probe_data_directory(const Result<std::filesystem::path>& directory);

// The system the client runs on, as the "startup" event reports it: "linux", and the machine's
// architecture as the kernel names it ("x86_64", "aarch64", ...).
std::string operating_system();
std::string machine_architecture();

// The details of the "startup" event.
support::Details startup_details(shell::App& app, bool data_directory_writable);

Result<void> setup_app(shell::App& app);

}  // namespace tolvenmark::entry
