/*
 * Carries an install from confirmation to the updater. confirm_install moves Downloaded to
 * Confirming and asks the user. handle_install_answer either returns to Downloaded, or takes the
 * package out of the State and spawns install_update_task in Installing. The task preserves the
 * shipped maps and then runs the updater on the blocking pool. If the installer starts, the
 * process is ending; on any failure, report_install_failure puts the package back and restores
 * Downloaded. Start-up helpers clean the installation, report an install the last installer
 * abandoned, and verify a kept package again for a newly offered release.
 */
#include "src/updates/install.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/base/process_output.h"
#include "platform/runtime/blocking.h"
#include "platform/fs/user_dirs.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "src/updates/installation.h"
#include "src/updates/updater.h"
#include "src/map_assets/library/preserve.h"
#include "src/map_assets/map_assets.h"
#include "src/updates/check.h"
#include "src/updates/dialog.h"
#include "src/updates/menu.h"
#include "src/updates/settings.h"

namespace tolvenmark::updates {

namespace {

constexpr std::string_view kConfirmPrefix = "更新至 ";
constexpr std::string_view kConfirmSuffix = " 将关闭并重新启动客户端，当前训练会结束。是否现在安装？";
constexpr std::string_view kInstallingText = "正在安装更新…";
constexpr std::string_view kMapsFailureLine = "安装前保留地图失败：";
constexpr std::string_view kInstallFailureLine = "壳更新安装失败：";
constexpr std::string_view kKeptPackageFailureLine = "保留的更新包不可用：";

}  // namespace

void confirm_install(shell::App& app) {
  auto state = app.state<State>();
  if (!state) return;
  std::string version;
  {
    std::lock_guard lock(state->mutex);
    // Downloaded alone is not enough, because the answer handler later needs both the pending
    // release and the package.
    if (state->fields.status != UpdateStatus::Downloaded || !state->fields.pending || !state->fields.package) return;
    // While Confirming, a repeated menu request fails the Downloaded check above, so only one
    // confirmation dialog is open at a time.
    state->fields.status = UpdateStatus::Confirming;
    version = state->fields.pending->version;
  }
  publish_update_state(app, *state);

  auto dialog = build_update_dialog(app, std::string(kConfirmPrefix) + version + std::string(kConfirmSuffix));
  dialog.title = std::string(kInstallDialogTitle);
  dialog.buttons = {std::string(kInstallConfirmButton), std::string(kInstallLaterButton)};
  // The handler holds app by reference and runs on a dialog thread, so the App must outlive the
  // open dialog.
  show_update_dialog(app, std::move(dialog), [&app](shell::DialogAnswer answer) { on_install_answer(app, answer); });
}

void on_install_answer(shell::App& app, shell::DialogAnswer answer) {
  // Only the first button, "安装并重启", counts as yes; the second button or any other answer counts as
  // no.
  handle_install_answer(app, answer == shell::DialogAnswer::first);
}

void handle_install_answer(shell::App& app, bool yes) {
  auto state = app.state<State>();
  if (!state) return;
  if (!yes) {
    {
      std::lock_guard lock(state->mutex);
      // Only the open confirmation returns to Downloaded; any other status is left alone.
      if (state->fields.status != UpdateStatus::Confirming) return;
      state->fields.status = UpdateStatus::Downloaded;
    }
    publish_update_state(app, *state);
    return;
  }
  std::optional<PendingUpdate> release;
  std::optional<updates::VerifiedPackage> package;
  {
    std::lock_guard lock(state->mutex);
    // Checking again under the lock means a yes that arrives after the status has moved on returns
    // here, so at most one install task starts per confirmation.
    if (state->fields.status != UpdateStatus::Confirming || !state->fields.pending || !state->fields.package) return;
    state->fields.status = UpdateStatus::Installing;
    state->fields.message = std::string(kInstallingText);
    release = state->fields.pending;
    package = std::move(state->fields.package);
    state->fields.package.reset();
  }
  publish_update_state(app, *state);
  app.runtime().spawn_detached(install_update_task(app, std::move(*release), std::move(*package)));
}

rt::Task<void> install_update_task(shell::App& app, PendingUpdate release, updates::VerifiedPackage package) {
  auto preserved = co_await map_assets::preserve_shipped_maps(app.state<map_assets::MapAssets>());
  // If the maps cannot be preserved, the updater is never created; the package goes back and the
  // user sees the maps notice.
  if (!preserved) {
    stderr_line(fmt::format("{}{}", kMapsFailureLine, preserved.error()));
    report_install_failure(app, std::move(package), std::string(kMapsNotPreservedNotice));
    co_return;
  }

  // The package travels to the blocking thread and back, so that a failure can put it back.
  auto held = std::make_shared<updates::VerifiedPackage>(std::move(package));
  auto worker = [&app, release, held] { return install_update_worker(app, release, *held); };
  auto installed = co_await rt::run_blocking(std::move(worker));
  std::string error;
  // A failure of run_blocking itself is told apart from the worker's own returned error: the first
  // gives a description, the second the worker's text.
  if (!installed) {
    error = installed.error().description;
  } else if (!*installed) {
    error = installed->error();
  } else {
    co_return;  // the installer runs and the process is ending
  }
  stderr_line(fmt::format("{}{}", kInstallFailureLine, error));
  // The package is restored from held, the same object the worker read.
  report_install_failure(app, std::move(*held), std::string(kInstallerNotStartedNotice));
}

Result<void> install_update_worker(shell::App& app, const PendingUpdate& release,
                                   const updates::VerifiedPackage& package) {
  auto state = app.state<State>();
  if (!state) return fail("the update state is gone");
  auto updater = updates::Updater::create(state->settings.updater);
  if (!updater) return fail(updater.error());
  // before_start runs the application's pre-exit cleanup before the installer takes over, and
  // end_process exits with status 0. Both hold app by reference.
  updates::InstallHooks hooks{
      .before_start = [&app] { app.cleanup_before_exit(); },
      .end_process = [&app] { return app.exit(0); },
  };
  auto installed = updater->install(release, package, hooks);
  // The updater's error gets the version as a prefix, e.g. "version 1.4.0: " followed by the
  // updater's text.
  if (!installed) return fail("version " + release.version + ": " + installed.error());
  return {};
}

void report_install_failure(shell::App& app, updates::VerifiedPackage package, std::string notice) {
  auto state = app.state<State>();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    state->fields.package = std::move(package);
    state->fields.status = UpdateStatus::Downloaded;
    state->fields.message = std::string(kInstallFailedText);
  }
  publish_update_state(app, *state);
  show_update_dialog(app, build_update_dialog(app, std::move(notice)));
}

void clean_up_installation(shell::App& app) {
  auto managed = app.state<UpdateSettings>();
  // Without managed UpdateSettings, the prefix comes from the defaults. An empty prefix skips the
  // cleanup, and the cleanup's result is ignored.
  const auto prefix = managed ? managed->updater.install_prefix : default_update_settings(app).updater.install_prefix;
  // The running release is held only when the executable's path can be found.
  if (auto program = fs::executable_path()) updates::hold_running_release(*program);
  if (!prefix.empty()) (void)updates::clean_installation(prefix);
}

void report_previous_install(shell::App& app) {
  auto state = app.state<State>();
  if (!state) return;
  auto updater = updates::Updater::create(state->settings.updater);
  if (!updater) return;
  auto previous = updater->take_previous_install();
  // A previous install with no recorded failure shows nothing and keeps nothing.
  if (!previous.failure) return;
  stderr_line(fmt::format("{}{}", kInstallFailureLine, *previous.failure));
  show_update_dialog(app, build_update_dialog(app, std::string(kInstallerNotStartedNotice)));
  // The failure notice is shown even when no package was kept.
  if (!previous.kept) return;
  std::lock_guard lock(state->mutex);
  // The kept path is only stored for the next check and is not published here.
  state->fields.kept = std::move(previous.kept);
}

rt::Task<std::optional<updates::VerifiedPackage>> take_kept_package_task(shell::App& app, std::filesystem::path kept,
                                                                         PendingUpdate offered) {
  auto state = app.state<State>();
  if (!state) co_return std::nullopt;
  auto updater = updates::Updater::create(state->settings.updater);
  if (!updater) {
    (void)co_await rt::run_blocking([kept] { updates::Updater::drop_kept_package(kept); });
    co_return std::nullopt;
  }
  // The updater is moved into the blocking job, along with copies of the kept path and the offered
  // release.
  auto take = [updater = std::move(*updater), kept, offered] { return updater.take_kept_package(kept, offered); };
  auto taken = co_await rt::run_blocking(std::move(take));
  std::string error;
  // As in the install task, a failure of run_blocking is told apart from the updater's refusal of
  // the kept package.
  if (!taken) {
    error = taken.error().description;
  } else if (!*taken) {
    error = taken->error();
  } else {
    co_return std::move((*taken)->package);
  }
  stderr_line(fmt::format("{}{}", kKeptPackageFailureLine, error));
  co_return std::nullopt;
}

}  // namespace tolvenmark::updates
