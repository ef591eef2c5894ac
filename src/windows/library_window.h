// The map library window: the local page "library.html" in a window of its own, at most one of it.
// Opening it again brings the existing one forward. It is confined to its page: every other
// navigation and every new window is refused, and nothing is handed to the system browser. Its
// placement is not remembered (the window-position store leaves out its label), and closing it ends
// nothing.
#pragma once

#include <string_view>

#include "platform/base/result.h"
#include "platform/shell/window.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::windows {

inline constexpr std::string_view kLibraryTitle = "Tolvenmark · 地图资源";

// The library window's settings; the data directory is the temporary profile's, when there is one.
shell::WindowSpec library_window_spec(shell::App& app);

// Main thread. The existing window is unminimized, shown and focused; otherwise a new one is
// created and its webview events attached. Fails with the first failing request.
Result<void> open_library_window(shell::App& app);

// Exactly the local page "library.html": no query, no fragment.
bool on_library_navigation(std::string_view url);

// Every request is refused; nothing is opened.
void on_library_new_window(std::string_view url);

}  // namespace tolvenmark::windows
