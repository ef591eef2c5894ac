// The diagnostics export: one JSON file for support, combining what the client knows about itself
// (identity, system, start-up phase, recent map loads, the runtime log of this and the previous
// start) with a bounded snapshot of the trainer page, saved where the user chooses. Nothing is
// uploaded. Only one export runs at a time in the whole process, whichever road started it.
//
// Roads in, all ending in run_diagnostics_export:
//   export_diagnostics_command(app, caller, {})    // the page command, run by the command table
//   app.runtime().spawn_detached(diagnostics::diagnostics_export_task(app));   // menu, recovery dialog
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "platform/shell/command.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::shell {
class App;
class WebviewWindow;
}  // namespace tolvenmark::shell

namespace tolvenmark::diagnostics {

inline constexpr std::string_view kExportCommand = "export_diagnostics";

inline constexpr std::string_view kSnapshotScript = "window.__TOLVENMARK_SUPPORT_SNAPSHOT__?.() || null";
inline constexpr std::chrono::seconds kSnapshotTimeout{3};
inline constexpr std::size_t kMaxSnapshotBytes = 8192;

inline constexpr std::uint64_t kExportSchemaVersion = 3;
inline constexpr std::string_view kExportFilePrefix = "Tolvenmark-diagnostics-";
inline constexpr std::string_view kExportDialogTitle = "导出诊断信息";
inline constexpr std::string_view kPrivacyNote =
    "包含本次和上次启动的有界原生事件、错误码及当前训练性能；"
    "不包含完整网址、错误正文、其他设置、训练记录、按键、Cookie 或个人文件路径，不自动上传。"
    "page 为 null 表示未取得有效页面诊断，请结合 native 事件判断；"
    "performance 为 null 表示没有可用的训练性能采样。";

// Error texts.
inline constexpr std::string_view kExportRunning = "诊断导出窗口已打开";
inline constexpr std::string_view kExportNotWritable = "无法生成诊断信息";

// "Tolvenmark-diagnostics-" + seconds + ".json"
std::string diagnostics_file_name(std::uint64_t created_at_unix);

// Builds the document and saves it. `parent` owns the save dialog when set. true: saved; false: the
// user cancelled; an error: a display text.
rt::Task<Result<bool>> run_diagnostics_export(shell::App& app, std::shared_ptr<shell::WebviewWindow> parent);

// The page command (no arguments): the calling window owns the dialog; the page gets true, false or
// the error text as its rejection.
rt::Task<shell::CommandResult> export_diagnostics_command(shell::App& app, shell::CommandCaller caller,
                                                          shell::NoArguments);

// The menu's and the recovery dialog's road: the dialog is owned by `main` when it exists, and an
// error text is shown in a message dialog.
rt::Task<void> diagnostics_export_task(shell::App& app);

}  // namespace tolvenmark::diagnostics
