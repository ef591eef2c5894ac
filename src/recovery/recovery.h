// The recovery dialog: when the trainer page does not come up, the user may restart the client,
// export diagnostics or close the dialog. It is shown at most once at a time: one flag is set when
// it opens and cleared by every answer, so each trigger (the connection time-out, the menu, a failed
// window action, recovery_task) opens it again only once the previous one was answered.
//
//   open_recovery_dialog(app);                                  // main thread
//   app.runtime().spawn_detached(recovery_task(app));           // from anywhere else
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/runtime/task.h"
#include "platform/shell/dialog.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::recovery {

inline constexpr std::string_view kRecoveryTitle = "Tolvenmark · 连接帮助";
inline constexpr std::string_view kRecoveryMessage =
    "页面未正常显示时，可以重新启动客户端，或导出诊断信息交给维护者。\n\n"
    "重启会结束当前训练，原有设置和地图会保留。\n\n"
    "如果重启后仍白屏，可从 Tolvenmark 菜单选择「用临时设置重启」进行检查。";
inline constexpr std::string_view kRecoveryRestartButton = "重新启动";
inline constexpr std::string_view kRecoveryExportButton = "导出诊断";
inline constexpr std::string_view kRecoveryCloseButton = "关闭";

// Managed state of the dialog. The diagnostics export is handed in by the setup: the export itself
// reads the supervision state, which opens this dialog, so this library cannot name it.
struct RecoveryDialog {
  std::atomic<bool> open{false};
  std::function<void(shell::App&)> export_diagnostics{};  // set once, before the first dialog
};

// The application's dialog state, created on first use when setup has not made it.
std::shared_ptr<RecoveryDialog> recovery_dialog(shell::App& app);

// Main thread. Does nothing, not even an event, while a recovery dialog is open.
void open_recovery_dialog(shell::App& app);

// The dialog's answer (a dialog thread): the flag is cleared before the answer is acted on.
void on_recovery_answer(shell::App& app, shell::DialogAnswer answer);

// Posts open_recovery_dialog to the main thread and ends.
rt::Task<void> recovery_task(shell::App& app);

}  // namespace tolvenmark::recovery
