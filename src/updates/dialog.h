// The notices and questions of the update module: one message dialog form, titled
// "Tolvenmark 客户端更新" with the button "知道了", owned by the main window when it exists.
//
//   auto dialog = build_update_dialog(app, text);
//   dialog.buttons = {"下载更新", "稍后"};                  // a question instead of a notice
//   show_update_dialog(app, std::move(dialog), [&app](shell::DialogAnswer a) { ... });
#pragma once

#include <string>
#include <string_view>

#include "platform/shell/dialog.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::updates {

inline constexpr std::string_view kUpdateDialogTitle = "Tolvenmark 客户端更新";
inline constexpr std::string_view kUpdateDialogButton = "知道了";

shell::MessageDialog build_update_dialog(shell::App& app, std::string message);

// Shows it through the dialog service without waiting; the answer, if wanted, arrives on a dialog
// thread. Nothing happens when the application has no dialog service.
void show_update_dialog(shell::App& app, shell::MessageDialog dialog, shell::DialogAnswerHandler on_answer = {});

}  // namespace tolvenmark::updates
