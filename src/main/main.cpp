// The process entry: the builder with the program's services, handler and hook, the compiled-in
// context built on its own thread, then the desktop shell's event loop, which never returns here.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/base/process_output.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "src/context/app_context.h"
#include "src/main/context_thread.h"
#include "src/main/run_events.h"

namespace {

constexpr const char* kBuildFailed = "Tolvenmark 客户端启动失败";

}  // namespace

int main() {
  using namespace tolvenmark;
  auto builder = main::make_app_builder();
  auto app_context = main::build_context_on_own_thread();
  auto runtime = std::make_shared<rt::Runtime>();

  // A second launch ends in here with code 0, before any setup.
  auto app = shell::gtk::build(std::move(builder), context::make_shell_context(app_context, runtime));
  if (!app) {
    stderr_line(std::string(kBuildFailed) + ": " + app.error());
    end_process(EXIT_FAILURE);
  }
  (*app)->run(main::on_run_event);
}
