// The application menu: the one menu bar of the program, built once by the setup before the main
// window exists, so that the shell attaches it to the windows it creates. It offers what the page
// cannot: connection help, a restart with temporary settings, the diagnostics export, quitting, the
// trainer's home page, reloading, fullscreen, the map library window and the client updates.
//
//   TM_TRY_VOID(menu::build_application_menu(app, site));   // sets the bar and registers the handler
#pragma once

#include <string_view>

#include "platform/base/result.h"
#include "platform/url/url.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::menu {

// Item ids: the identity of an activation (labels are display only).
inline constexpr std::string_view kHelpItem = "help";
inline constexpr std::string_view kFreshProfileItem = "fresh-profile";
inline constexpr std::string_view kExportDiagnosticsItem = "export-diagnostics";
inline constexpr std::string_view kQuitItem = "quit";
inline constexpr std::string_view kHomeItem = "home";
inline constexpr std::string_view kReloadItem = "reload";
inline constexpr std::string_view kFullscreenItem = "fullscreen";
inline constexpr std::string_view kMapLibraryItem = "map-library";

inline constexpr std::string_view kTrainerSubmenu = "训练器";

inline constexpr std::string_view kFreshProfileTitle = "Tolvenmark · 用临时设置重启";
inline constexpr std::string_view kFreshProfileMessage =
    "将重新启动客户端，用一份空白的网页设置检查启动问题。\n\n"
    "本次不会显示原有灵敏度、训练记录和个人点位，但不会删除它们；本地地图仍保留。"
    "测试结束后退出，再从普通快捷方式启动，即可恢复原设置。";
inline constexpr std::string_view kFreshProfileConfirm = "开始检查";
inline constexpr std::string_view kFreshProfileCancel = "取消";

inline constexpr std::string_view kWindowActionFailed = "窗口操作失败：";

// Builds the bar (the product's submenu, "训练器", then the update submenu), sets it as the
// application menu and registers on_menu_event with its own copy of the site base URL.
Result<void> build_application_menu(shell::App& app, const url::Url& site);

// Every activation of any item. Main thread; never fails (a failed window action is logged, opens
// the recovery dialog and goes to standard error).
void on_menu_event(shell::App& app, const url::Url& site, std::string_view item_id);

// The confirmation of "用临时设置重启"; its answer is handled on a dialog thread.
void show_fresh_profile_confirmation(shell::App& app);

}  // namespace tolvenmark::menu
