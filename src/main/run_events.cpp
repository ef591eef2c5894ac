#include "src/main/run_events.h"

#include <cstdlib>

#include "platform/base/process_output.h"
#include "platform/shell/app.h"
#include "src/main/dispatch_command.h"
#include "src/main/setup_app.h"
#include "src/runtime_log/runtime_log.h"
#include "src/windows/main_window.h"
#include "src/windows/placement.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::main {

void on_second_instance(shell::App& app, std::vector<std::string> arguments, std::string) {
  // The count only: a launch's arguments are the user's own and stay out of the exported log.
  runtime_log::record_event(app, runtime_log::kNativeWindow, "second-launch",
                            runtime_log::Details().add("arguments", arguments.size()));
  auto main = app.get_webview_window(windows::kMainWindow);
  if (!main) return;
  // Each step is tried even when the one before it failed.
  (void)main->unminimize();
  (void)windows::keep_window_on_monitor(*main);
  (void)main->show();
  (void)main->set_focus();
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::window || event.label != windows::kMainWindow ||
      event.window_event != shell::WindowEventKind::destroyed) {
    return;
  }
  if (!app.exit(0)) {
    app.cleanup_before_exit();
    end_process(0);
  }
}

shell::AppBuilder make_app_builder() {
  shell::AppBuilder builder;
  builder.single_instance(on_second_instance)
      .window_state({.file_name = ".window-state.json", .denylist = {std::string(windows::kLibraryWindow)}})
      .dialogs()
      .on_command(dispatch_command)
      .setup(setup_app);
  return builder;
}

}  // namespace tolvenmark::main
