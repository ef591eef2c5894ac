/*
 * Builds the update module's one message-dialog form and shows it without waiting:
 * build_update_dialog fills the title, info kind and single acknowledging button, and
 * show_update_dialog passes the result to the application's dialog service.
 */
#include "src/updates/dialog.h"

#include "platform/shell/app.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::updates {

shell::MessageDialog build_update_dialog(shell::App& app, std::string message) {
  shell::MessageDialog dialog{
      .title = std::string(kUpdateDialogTitle),
      .message = std::move(message),
      .kind = shell::DialogKind::info,
      .buttons = {std::string(kUpdateDialogButton)},
      .parent = std::nullopt,
  };
  // The parent stays empty when the main window is missing or gives no dialog parent, so the
  // dialog then opens with no owner.
  if (auto main = app.get_webview_window(windows::kMainWindow)) {
    if (auto parent = main->dialog_parent()) dialog.parent = std::move(*parent);
  }
  return dialog;
}

void show_update_dialog(shell::App& app, shell::MessageDialog dialog, shell::DialogAnswerHandler on_answer) {
  auto* service = app.dialogs();
  if (!service) return;
  // An empty handler is replaced by one that ignores the answer, so the service is never handed an
  // empty callable.
  if (!on_answer) on_answer = [](shell::DialogAnswer) {};
  service->show_message(std::move(dialog), std::move(on_answer));
}

}  // namespace tolvenmark::updates
