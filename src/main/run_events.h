// The two callbacks of the running program: a second launch brings the main window forward, and the
// destruction of the main window ends the process with code 0.
#pragma once

#include <string>
#include <vector>

namespace tolvenmark::shell {
class App;
struct RunEvent;
class AppBuilder;
}  // namespace tolvenmark::shell

namespace tolvenmark::main {

// The running program's runtime log records the second launch (with how many arguments it
// handed over); its arguments and working directory are not used otherwise.
void on_second_instance(shell::App& app, std::vector<std::string> arguments, std::string working_directory);

void on_run_event(shell::App& app, const shell::RunEvent& event);

// The builder with the program's services, handler and hook registered in their order.
shell::AppBuilder make_app_builder();

}  // namespace tolvenmark::main
