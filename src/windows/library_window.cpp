/*
 * Builds and opens the library window, which shows only its own local page. open_library_window
 * reuses the window registered under kLibraryWindow when there is one; otherwise it creates a
 * window from library_window_spec and attaches the webview event handlers.
 */
#include "src/windows/library_window.h"

#include "platform/shell/app.h"
#include "src/recovery/profile.h"
#include "src/url_policy/url_policy.h"
#include "src/windows/webview_events.h"

namespace tolvenmark::windows {

shell::WindowSpec library_window_spec(shell::App& app) {
  auto profile = app.state<recovery::Profile>();
  return shell::WindowSpec{
      .label = std::string(kLibraryWindow),
      .url = url_policy::page_url(url_policy::kLibraryPage).href(),
      .title = std::string(kLibraryTitle),
      .inner_size = {800, 680},
      .min_inner_size = shell::LogicalSize{640, 480},
      .initialization_scripts = {},
      .on_navigation = [](std::string_view url, shell::UserGesture) { return on_library_navigation(url); },
      .on_new_window = [](std::string_view url, shell::UserGesture) { on_library_new_window(url); },
      .on_page_load = {},
      .data_directory = profile ? profile->data_directory : std::nullopt,
  };
}

Result<void> open_library_window(shell::App& app) {
  // Reuse comes first, so a second window under the same label is not created while one exists.
  // Each request returns its failure before the next one is made.
  if (auto existing = app.get_webview_window(kLibraryWindow)) {
    TM_TRY_VOID(existing->unminimize());
    TM_TRY_VOID(existing->show());
    return existing->set_focus();
  }
  // Event handlers are attached only to a newly created window, so a reused one is not given a
  // second set.
  auto created = TM_TRY(app.create_window(library_window_spec(app)));
  return attach_webview(app, *created);
}

bool on_library_navigation(std::string_view url) { return url_policy::is_page(url, url_policy::kLibraryPage); }

void on_library_new_window(std::string_view) {}

}  // namespace tolvenmark::windows
