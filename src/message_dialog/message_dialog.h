// The program's plain notice: one short text in a message box titled with the product name and
// owned by the main window when it exists. Never waits for the user; callable from any thread.
#pragma once

#include <string>

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::message_dialog {

void show_message_dialog(shell::App& app, std::string message);

}  // namespace tolvenmark::message_dialog
