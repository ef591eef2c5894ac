// The update install: after the user confirms, the shipped maps are preserved and the verified
// package is handed to the updater, which starts the installer and ends the client. Any failure
// puts the package back so that the install can be retried from the menu.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "platform/shell/dialog.h"
#include "src/updates/state.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::updates {

inline constexpr std::string_view kInstallDialogTitle = "安装 Tolvenmark 更新";
inline constexpr std::string_view kInstallConfirmButton = "安装并重启";
inline constexpr std::string_view kInstallLaterButton = "稍后";
inline constexpr std::string_view kInstallFailedText = "安装失败，可以重试安装";
inline constexpr std::string_view kMapsNotPreservedNotice =
    "暂时无法保存已有地图。请检查可用磁盘空间和写入权限，再重试安装更新。";
inline constexpr std::string_view kInstallerNotStartedNotice =
    "客户端更新安装失败。请检查安装目录是否可写，稍后通过菜单重试安装。";

// Opens the confirmation dialog when the status is Downloaded with a pending release and a package.
void confirm_install(shell::App& app);
// The confirmation's answer: "安装并重启" is yes; "稍后" and a closed dialog are no.
void on_install_answer(shell::App& app, shell::DialogAnswer answer);
void handle_install_answer(shell::App& app, bool yes);
rt::Task<void> install_update_task(shell::App& app, PendingUpdate release, updates::VerifiedPackage package);
// Blocking: asks the updater to start the installer, which ends the process.
Result<void> install_update_worker(shell::App& app, const PendingUpdate& release,
                                   const updates::VerifiedPackage& package);
void report_install_failure(shell::App& app, updates::VerifiedPackage package, std::string notice);
// At start, once this client is the one instance: keeps the release it runs from while it lives,
// and removes what no link of the installation names any more (releases replaced or left by an
// install that stopped, the files of an installation made in place and taken over since).
void clean_up_installation(shell::App& app);
// At start, before the start-up check: removes installer copies an earlier update left behind and,
// when the installer of the last update gave up and started this client again, tells the user that
// the install failed and keeps the package that installer kept for the check, which takes it
// instead of a download when the feed still offers that very package, and drops it otherwise.
void report_previous_install(shell::App& app);
// After a check that offers `offered` (taken out of the state with `kept`): the kept package,
// verified again for it on the blocking pool, when it is that release's; empty otherwise, with the
// reason on standard error. The directory goes either way.
rt::Task<std::optional<updates::VerifiedPackage>> take_kept_package_task(shell::App& app, std::filesystem::path kept,
                                                                         PendingUpdate offered);
}  // namespace tolvenmark::updates
