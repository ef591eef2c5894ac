/*
 * Builds the one menu bar and handles its activations. build_application_menu assembles the
 * product submenu, the trainer submenu and the update submenu, sets the bar, and registers
 * on_menu_event with a copy of the site URL. on_menu_event logs each activation and handles the
 * items that need no window first. Every other id goes to run_window_action on the main window; a
 * failure there is logged, opens the recovery dialog and is written to standard error.
 * show_fresh_profile_confirmation asks a two-button question and passes the answer to the recovery
 * module.
 */
#include "src/menu/application_menu.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/process_output.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "platform/shell/menu.h"
#include "src/diagnostics/diagnostics_export.h"
#include "src/recovery/profile.h"
#include "src/recovery/recovery.h"
#include "src/runtime_log/runtime_log.h"
#include "src/supervision/startup.h"
#include "src/updates/check.h"
#include "src/updates/download.h"
#include "src/updates/install.h"
#include "src/updates/menu.h"
#include "src/url_policy/url_policy.h"
#include "src/windows/fullscreen.h"
#include "src/windows/library_window.h"
#include "src/message_dialog/message_dialog.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::menu {

using runtime_log::record_event;

namespace {


// Each item is built with the same fixed flag; only fullscreen is given an accelerator (F11).
std::shared_ptr<shell::MenuItem> item(std::string_view id, std::string_view label,
                                      std::optional<shell::Accelerator> accelerator = std::nullopt) {
  return std::make_shared<shell::MenuItem>(std::string(id), std::string(label), true, std::move(accelerator));
}

// The window actions of the trainer submenu and "quit"; every one needs `main`.
Result<void> run_window_action(shell::App& app, const url::Url& site, shell::WebviewWindow& main, std::string_view id) {
  if (id == kHomeItem) return main.navigate(site.href());
  if (id == kQuitItem) return main.close();
  if (id == kFullscreenItem) return windows::toggle_fullscreen(app, main);
  if (id == kMapLibraryItem) return windows::open_library_window(app);
  if (id == kReloadItem) {
    // On the help page a reload would only show the help again; "retry" goes back to the site.
    if (url_policy::is_help_page(main.url())) {
      // A failed retry is shown in a message dialog and the action still returns success, so the
      // recovery dialog is not opened on top of it.
      if (auto retried = supervision::connection_action(app, main, "retry"); !retried) {
        message_dialog::show_message_dialog(app, retried.error());
      }
      return {};
    }
    return main.reload();
  }
  return {};
}

}  // namespace

Result<void> build_application_menu(shell::App& app, const url::Url& site) {
  auto bar = std::make_shared<shell::MenuBar>();
  bar->append(std::make_shared<shell::Submenu>(
      app.context().product_name,
      std::vector{item(kHelpItem, "连接帮助"), item(kFreshProfileItem, "用临时设置重启"),
                  item(kExportDiagnosticsItem, "导出诊断信息"), item(kQuitItem, "退出 Tolvenmark")}));
  bar->append(std::make_shared<shell::Submenu>(
      std::string(kTrainerSubmenu),
      std::vector{item(kHomeItem, "返回训练首页"), item(kReloadItem, "重新加载"),
                  item(kFullscreenItem, "切换全屏", shell::Accelerator{"F11"}), item(kMapLibraryItem, "地图资源管理")}));
  // Update settings managed before setup (a test's loopback release host) replace the build's.
  if (auto settings = app.state<updates::UpdateSettings>()) {
    TM_TRY_VOID(updates::build_update_menu(app, *bar, *settings));
  } else {
    TM_TRY_VOID(updates::build_update_menu(app, *bar));
  }
  TM_TRY_VOID(app.set_menu(bar));
  app.on_menu_event([site](shell::App& handle, std::string_view id) { on_menu_event(handle, site, id); });
  return {};
}

void on_menu_event(shell::App& app, const url::Url& site, std::string_view id) {
  record_event(app, runtime_log::kNativeWindow, "menu-activated", runtime_log::Details().add("action", id));

  // These items return before the main window is looked up, so they still work when no main window
  // exists.
  if (id == kHelpItem) return recovery::open_recovery_dialog(app);
  if (id == kFreshProfileItem) return show_fresh_profile_confirmation(app);
  if (id == kExportDiagnosticsItem) return app.runtime().spawn_detached(diagnostics::diagnostics_export_task(app));
  if (id == updates::kCheckItemId) return updates::start_update_check(app, true);
  if (id == updates::kDownloadItemId) return updates::start_update_download(app);
  if (id == updates::kInstallItemId) return updates::confirm_install(app);

  auto main = app.get_webview_window(windows::kMainWindow);
  // Without a main window the window actions do nothing, and nothing is logged beyond the
  // activation.
  if (!main) return;
  auto done = run_window_action(app, site, *main, id);
  if (done) return;
  // Order on failure: event log, then the recovery dialog, then the error text on standard error.
  record_event(app, windows::kMainWindow, "menu-action-failed");
  recovery::open_recovery_dialog(app);
  stderr_line(fmt::format("{}{}", kWindowActionFailed, done.error()));
}

void show_fresh_profile_confirmation(shell::App& app) {
  auto* dialogs = app.dialogs();
  // Without a dialog service no question is asked, and so no restart can follow.
  if (!dialogs) return;
  shell::MessageDialog dialog{
      .title = std::string(kFreshProfileTitle),
      .message = std::string(kFreshProfileMessage),
      .kind = shell::DialogKind::info,
      .buttons = {std::string(kFreshProfileConfirm), std::string(kFreshProfileCancel)},
      .parent = std::nullopt,
  };
  // The dialog is parented only when the main window exists and offers a parent; otherwise it
  // shows unowned.
  if (auto main = app.get_webview_window(windows::kMainWindow)) {
    if (auto parent = main->dialog_parent()) dialog.parent = *std::move(parent);
  }
  // The answer callback keeps a raw pointer, so the app must outlive the dialog's answer.
  shell::App* handle = &app;
  dialogs->show_message(std::move(dialog),
                        [handle](shell::DialogAnswer answer) { recovery::on_fresh_profile_answer(*handle, answer); });
}

}  // namespace tolvenmark::menu
