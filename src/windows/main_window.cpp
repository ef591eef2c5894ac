/*
 * Builds the main window's specification and creates the window from it. The spec names the start
 * page, the size limits and the trainer script wrapped in an origin check. Its hooks pass
 * navigation, new-window, page-load and fullscreen events on to navigation_policy, supervision and
 * fullscreen. create_main_window only hands the spec to the app.
 */
#include "src/windows/main_window.h"

#include "platform/shell/app.h"
#include "platform/shell/command.h"
#include "src/context/app_context.h"
#include "src/supervision/startup.h"
#include "src/url_policy/url_policy.h"
#include "src/windows/failed_load_notice.h"
#include "src/windows/fullscreen.h"
#include "src/windows/navigation_policy.h"

namespace tolvenmark::windows {

std::string guarded_trainer_script(const url::Url& site, std::string_view script) {
  std::string guarded = "if(window.location.origin === ";
  guarded += shell::json_string(site.origin().serialize());
  guarded += "){ ";
  guarded += script;
  guarded += " }";
  return guarded;
}

// The local pages' style sheet, which the failed-load notice shares; none where the local page
// origin does not serve it.
std::string local_style_sheet(shell::App& app) {
  // Without a page server the result is an empty string. A response whose content type does not
  // mention css, such as an error page, also gives an empty string instead of its body.
  if (!app.context().pages) return {};
  const auto served = app.context().pages->serve("/support.css");
  if (served.content_type.find("css") == std::string::npos) return {};
  return std::string(served.body.begin(), served.body.end());
}

shell::WindowSpec main_window_spec(shell::App& app, const url::Url& site,
                                   std::optional<std::filesystem::path> data_directory) {
  // Every hook keeps this raw pointer to the App rather than a reference that owns it, so the App
  // must outlive the window.
  shell::App* handle = &app;
  return shell::WindowSpec{
      .label = std::string(kMainWindow),
      .url = url_policy::page_url(url_policy::kStartupPage).href(),
      .title = app.context().product_name,
      .inner_size = {1280, 800},
      .min_inner_size = shell::LogicalSize{960, 640},
      .initialization_scripts = {guarded_trainer_script(site, context::injected_script())},
      .on_navigation = [handle, site](std::string_view url, shell::UserGesture gesture) {
        return on_main_navigation(*handle, site, url, gesture);
      },
      .on_new_window = [handle, site](std::string_view url, shell::UserGesture gesture) {
        on_new_window(*handle, site, url, gesture);
      },
      .on_page_load = [handle](shell::WebviewWindow& webview, std::string_view url, shell::PageLoadEvent event) {
        supervision::on_page_load(*handle, webview, url, event);
      },
      .on_fullscreen_changed = [handle](shell::WebviewWindow& window, bool fullscreen) {
        on_fullscreen_changed(*handle, window, fullscreen);
      },
      .failed_load_html = failed_load_notice(local_style_sheet(app)),
      .data_directory = std::move(data_directory),
  };
}

Result<std::shared_ptr<shell::WebviewWindow>> create_main_window(shell::App& app, const url::Url& site,
                                                                 std::optional<std::filesystem::path> data_directory) {
  return app.create_window(main_window_spec(app, site, std::move(data_directory)));
}

}  // namespace tolvenmark::windows
