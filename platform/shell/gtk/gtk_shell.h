// The desktop shell on GTK 3 and WebKitGTK 4.1: the window-shell interface (platform/shell/app.h)
// with real windows, the local page origin as the secure scheme "tolvenmark", the IPC bridge in an
// isolated script world, GTK menus and dialogs, the single-instance guard and the window-position
// store.
//
//   auto app = tolvenmark::shell::gtk::build(std::move(builder), std::move(context));
//   if (!app) { tolvenmark::stderr_line("...: " + app.error()); tolvenmark::end_process(1); }
//   (*app)->run(on_run_event);   // never returns
//
// A second launch (the builder registered single_instance) ends inside build() with exit code 0
// once the running instance has taken its arguments.
#pragma once

#include <memory>

#include "platform/base/result.h"
#include "platform/shell/app.h"

namespace tolvenmark::shell::gtk {

// Call on the thread that will run the event loop (it becomes the main thread). Initialises GTK
// (fails without a display).
Result<std::unique_ptr<Application>> build(AppBuilder builder, ShellContext context);

}  // namespace tolvenmark::shell::gtk
