#include "src/recovery/recovery.h"

#include "platform/shell/app.h"
#include "src/runtime_log/runtime_log.h"

namespace tolvenmark::recovery {

using runtime_log::kNativeWindow;
using runtime_log::record_event;

std::shared_ptr<RecoveryDialog> recovery_dialog(shell::App& app) {
  if (auto existing = app.state<RecoveryDialog>()) return existing;
  // manage keeps the first value when two threads race here; both then use that one.
  app.manage(std::make_shared<RecoveryDialog>());
  return app.state<RecoveryDialog>();
}

void open_recovery_dialog(shell::App& app) {
  auto state = recovery_dialog(app);
  if (state->open.exchange(true)) return;
  record_event(app, kNativeWindow, "recovery-opened");

  auto* dialogs = app.dialogs();
  if (!dialogs) {
    // Without a dialog service no answer would ever clear the flag.
    state->open = false;
    return;
  }
  shell::MessageDialog dialog{
      .title = std::string(kRecoveryTitle),
      .message = std::string(kRecoveryMessage),
      .kind = shell::DialogKind::info,
      .buttons = {std::string(kRecoveryRestartButton), std::string(kRecoveryExportButton),
                  std::string(kRecoveryCloseButton)},
      .parent = std::nullopt,
  };
  shell::App* handle = &app;
  dialogs->show_message(std::move(dialog),
                        [handle](shell::DialogAnswer answer) { on_recovery_answer(*handle, answer); });
  record_event(app, kNativeWindow, "recovery-dispatched");
}

void on_recovery_answer(shell::App& app, shell::DialogAnswer answer) {
  auto state = recovery_dialog(app);
  state->open = false;
  record_event(app, kNativeWindow, "recovery-closed");
  switch (answer) {
    case shell::DialogAnswer::first:
      record_event(app, kNativeWindow, "user-restart");
      app.restart();
      return;
    case shell::DialogAnswer::second:
      if (state->export_diagnostics) state->export_diagnostics(app);
      return;
    case shell::DialogAnswer::third:
    case shell::DialogAnswer::closed:
      return;
  }
}

rt::Task<void> recovery_task(shell::App& app) {
  // A loop that has ended takes no more work; the dialog no longer matters then.
  (void)app.post([&app] { open_recovery_dialog(app); });
  co_return;
}

}  // namespace tolvenmark::recovery
