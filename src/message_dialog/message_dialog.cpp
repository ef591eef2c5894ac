/*
 * Shows an info box titled with the product name and parented to the main window when it offers a
 * parent. Does nothing without a dialog service; the answer is ignored.
 */
#include "src/message_dialog/message_dialog.h"

#include "platform/shell/app.h"
#include "platform/shell/dialog.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::message_dialog {

void show_message_dialog(shell::App& app, std::string message) {
  auto* dialogs = app.dialogs();
  if (!dialogs) return;
  shell::MessageDialog dialog{
      .title = app.context().product_name,
      .message = std::move(message),
      .kind = shell::DialogKind::info,
  };
  if (auto main = app.get_webview_window(windows::kMainWindow)) {
    if (auto parent = main->dialog_parent()) dialog.parent = *std::move(parent);
  }
  dialogs->show_message(std::move(dialog), [](shell::DialogAnswer) {});
}

}  // namespace tolvenmark::message_dialog
