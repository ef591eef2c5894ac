// The update submenu "客户端更新" of the application menu and its mirror of the update State.
//
//   auto bar = std::make_shared<shell::MenuBar>();
//   ... the other submenus ...
//   TM_TRY_VOID(updates::build_update_menu(app, *bar));   // appended last; registers the State
//   TM_TRY_VOID(app.set_menu(bar));
#pragma once

#include <string_view>

#include "platform/base/result.h"
#include "src/updates/state.h"

namespace tolvenmark::shell {
class App;
class MenuBar;
}  // namespace tolvenmark::shell

namespace tolvenmark::updates {

inline constexpr std::string_view kStatusItemId = "update-status";
inline constexpr std::string_view kProgressItemId = "update-progress";
inline constexpr std::string_view kCheckItemId = "update-check";
inline constexpr std::string_view kDownloadItemId = "update-download";
inline constexpr std::string_view kInstallItemId = "update-install";

inline constexpr std::string_view kCurrentVersionPrefix = "当前版本 ";
inline constexpr std::string_view kCheckLabel = "检查更新";
inline constexpr std::string_view kDownloadLabel = "下载更新";
inline constexpr std::string_view kInstallLabel = "安装更新并重启";
inline constexpr std::string_view kMenuRefreshFailed = "更新菜单刷新失败：";

// Creates the five items and the submenu, appends it to `bar`, and registers a new State (status
// Idle, "尚未检查更新") with the build's update settings; a State already registered stays.
Result<void> build_update_menu(shell::App& app, shell::MenuBar& bar);
// The same with settings of the caller's (tests: a loopback feed and a key of their own).
Result<void> build_update_menu(shell::App& app, shell::MenuBar& bar, UpdateSettings settings);

// Copies status, message and availability into the submenu, each change on the main thread (the
// caller waits when it is elsewhere). A change that fails writes one line to standard error.
void publish_update_state(shell::App& app, State& state);

}  // namespace tolvenmark::updates
