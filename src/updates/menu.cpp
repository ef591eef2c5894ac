/*
 * Builds the client-update submenu and keeps its displayed state current. The submenu has five
 * items: a status line showing the running version, a progress line, and check, download and
 * install actions. Of these, only check is created with true. The item handles and the settings go
 * into a State that the app manages. publish_update_state derives a view from a snapshot of that
 * state and pushes each of the five fields to its item as a separate change on the main thread.
 */
#include "src/updates/menu.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/base/process_output.h"
#include "platform/shell/app.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/menu.h"
#include "src/updates/settings.h"

namespace tolvenmark::updates {

namespace {

constexpr std::string_view kSubmenuTitle = "客户端更新";

void report_refresh_failure(const std::string& error) {
  stderr_line(fmt::format("{}{}", kMenuRefreshFailed, error));
}

// One menu change on the main thread; a failure is reported and the next change still runs.
void apply(shell::App& app, std::move_only_function<void()> change) {
  auto done = shell::call_on_main<void>(app, [change = std::move(change)]() mutable -> Result<void> {
    change();
    return {};
  });
  if (!done) report_refresh_failure(done.error());
}

}  // namespace

Result<void> build_update_menu(shell::App& app, shell::MenuBar& bar) {
  // This form takes the settings from default_update_settings for the app.
  return build_update_menu(app, bar, default_update_settings(app));
}

Result<void> build_update_menu(shell::App& app, shell::MenuBar& bar, UpdateSettings settings) {
  auto status = std::make_shared<shell::MenuItem>(std::string(kStatusItemId),
                                                  std::string(kCurrentVersionPrefix) + app.context().version, false);
  auto progress = std::make_shared<shell::MenuItem>(std::string(kProgressItemId), std::string(kNotCheckedText), false);
  auto check = std::make_shared<shell::MenuItem>(std::string(kCheckItemId), std::string(kCheckLabel), true);
  auto download = std::make_shared<shell::MenuItem>(std::string(kDownloadItemId), std::string(kDownloadLabel), false);
  auto install = std::make_shared<shell::MenuItem>(std::string(kInstallItemId), std::string(kInstallLabel), false);
  auto submenu = std::make_shared<shell::Submenu>(
      std::string(kSubmenuTitle),
      std::vector<std::shared_ptr<shell::MenuItem>>{status, progress, check, download, install});
  // These shared items are the ones that publish_update_state later changes through state.menu.
  bar.append(submenu);
  app.manage(std::make_shared<State>(UpdateMenu{submenu, progress, check, download, install}, std::move(settings)));
  return {};
}

void publish_update_state(shell::App& app, State& state) {
  // One snapshot feeds all five changes, so they describe the same moment. Each value is copied
  // into its change, and only the menu is captured by reference.
  const auto view = update_menu_view(snapshot(state));
  const UpdateMenu& menu = state.menu;
  apply(app, [&menu, title = view.title] { menu.menu->set_text(title); });
  apply(app, [&menu, text = view.progress_text] { menu.progress->set_text(text); });
  apply(app, [&menu, enabled = view.check_enabled] { menu.check->set_enabled(enabled); });
  apply(app, [&menu, enabled = view.download_enabled] { menu.download->set_enabled(enabled); });
  apply(app, [&menu, enabled = view.install_enabled] { menu.install->set_enabled(enabled); });
}

}  // namespace tolvenmark::updates
