#include "src/main/setup_app.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <system_error>

#include "config/build_config.h"
#include "platform/fs/stale_files.h"
#include "platform/fs/temp_file.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "src/map_assets/library/preserve.h"
#include "src/map_assets/map_assets.h"
#include "src/menu/application_menu.h"
#include "src/movement_logs/movement_log.h"
#include "src/diagnostics/diagnostics_export.h"
#include "src/recovery/profile.h"
#include "src/recovery/recovery.h"
#include "src/supervision/startup.h"
#include "src/updates/check.h"
#include "src/updates/install.h"
#include "src/url_policy/url_policy.h"
#include "src/windows/fullscreen.h"
#include "src/windows/main_window.h"
#include "src/message_dialog/message_dialog.h"
#include "src/windows/placement.h"
#include "src/windows/webview_events.h"

namespace tolvenmark::main {

using runtime_log::Details;
using runtime_log::record_event;

bool probe_data_directory(const Result<std::filesystem::path>& directory) {
  if (!directory) return false;
  std::error_code error;
  std::filesystem::create_directories(*directory, error);
  if (error) return false;
  // A probe that a kill caught before it was deleted.
  fs::remove_stale_files(*directory, [](std::string_view name) { return fs::is_temp_file_name(name, ".tmp"); });
  // Dropped unpersisted, the file is deleted again at once.
  return fs::TempFile::create(*directory, ".tmp").has_value();
}

std::string operating_system() { return "linux"; }

std::string machine_architecture() {
  struct utsname name {};
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

namespace {

bool is_set(std::string_view variable) { return std::getenv(std::string(variable).c_str()) != nullptr; }

// The recovery dialog's "导出诊断".
void start_diagnostics_export(shell::App& app) {
  app.runtime().spawn_detached(diagnostics::diagnostics_export_task(app));
}

}  // namespace

Details startup_details(shell::App& app, bool data_directory_writable) {
  Details details;
  details.add("version", app.context().version)
      .add("webviewVersion", app.webview_version())
      .add("os", operating_system())
      .add("arch", machine_architecture())
      .add("dataDirectoryWritable", data_directory_writable);
  for (const auto& [variable, member] : kEngineVariables) details.add(std::string(member), is_set(variable));
  return details;
}

Result<void> setup_app(shell::App& app) {
  // The log comes first: from here on record_event works.
  app.manage(runtime_log::open_runtime_log(app.log_dir(), app.runtime().clock()));
  recovery::recovery_dialog(app)->export_diagnostics = start_diagnostics_export;

  const bool writable = probe_data_directory(app.local_data_dir());
  record_event(app, runtime_log::kNativeWindow, "startup", startup_details(app, writable));

  // What an update or an install left that no link of the installation names goes; the release this
  // client runs from stays while it runs.
  updates::clean_up_installation(app);

  windows::remove_interrupted_placement_saves(app.config_dir());
  if (auto logs = app.log_dir()) movement_logs::remove_interrupted_log_writes(*logs / movement_logs::kMovementDirName);

  auto chosen = recovery::select_profile(app);
  app.manage(std::make_shared<recovery::Profile>(chosen.profile));
  // The main window's profile is known from here: its engine starts while the rest of setup runs.
  app.prepare_window(chosen.profile.data_directory);
  if (chosen.preparation_failed) {
    message_dialog::show_message_dialog(app, std::string(recovery::kProfilePreparationFailedText));
  }

  auto site = url_policy::site_base_url();
  if (!site) return fail(site.error());

  // The connection begins before any window exists, so that its watchdog also covers the start page.
  app.manage(std::make_shared<supervision::Startup>(*site, supervision::now_unix_ms(app)));
  supervision::begin_connection(app, *site);

  auto assets = map_assets::create_map_assets(app, map_assets::MapOrigins{
                                                       .site = std::string(config::kBuildConfig.site_origin),
                                                       .assets = std::string(config::kBuildConfig.asset_origin),
                                                       .release = std::string(config::kBuildConfig.release_origin),
                                                   });
  if (!assets) return fail(assets.error());
  app.manage(*assets);
  // Nobody waits for the preservation of the shipped maps; it reports its own failure.
  app.runtime().spawn_detached(map_assets::preserve_shipped_maps_task(*assets));

  // Before the main window, so that the shell gives it the menu bar.
  TM_TRY_VOID(menu::build_application_menu(app, *site));

  auto main = windows::create_main_window(app, *site, chosen.profile.data_directory);
  if (!main) {
    // The line reaches the file at once, so the failed start leaves its trace on disk.
    record_event(app, runtime_log::kNativeWindow, "window-create-failed");
    app.show_system_message_box(std::string(kWindowCreateFailedCaption), std::string(kWindowCreateFailedText),
                                shell::DialogKind::error);
    return fail(main.error());
  }
  record_event(app, windows::kMainWindow, "window-created");

  // The window-position store has restored the last placement by now; it may no longer fit.
  TM_TRY_VOID(windows::keep_window_on_monitor(**main));
  TM_TRY_VOID(windows::sync_menu_bar(**main));
  TM_TRY_VOID((*main)->show());
  TM_TRY_VOID(windows::attach_main_webview(app, **main));

  // A package kept from a failed install spares the check's release its download.
  updates::report_previous_install(app);
  updates::check_updates_at_startup(app);
  return {};
}

}  // namespace tolvenmark::main
