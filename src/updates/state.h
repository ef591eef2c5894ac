// The one client-update status of the process, with its status text, the release found by the
// last check and the package downloaded for it, plus the handles of the update submenu that
// mirrors it. Created by build_update_menu (menu.h); reached as managed state of the application.
//
//   auto state = app.state<updates::State>();
//   {
//     std::lock_guard lock(state->mutex);          // short read-modify-write steps only
//     if (state->fields.status != UpdateStatus::Idle) return;
//     state->fields.status = UpdateStatus::Checking;
//   }
//   publish_update_state(app, *state);              // never under the lock
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/menu.h"
#include "src/updates/package.h"
#include "src/updates/release.h"
#include "src/updates/updater.h"

namespace tolvenmark::updates {

enum class UpdateStatus : std::uint8_t {
  Idle = 0,         // nothing pending
  Checking = 1,     // a check is running
  Available = 2,    // a newer release is known (pending is set)
  Downloading = 3,  // its package is being downloaded
  Downloaded = 4,   // the package is verified (package is set)
  Confirming = 5,   // the install confirmation dialog is open
  Installing = 6,   // the shipped maps are being preserved and the installer started
};

// The release found by a check, as the updater describes it; the download and the install take it.
using PendingUpdate = updates::Release;

inline constexpr std::string_view kNotCheckedText = "尚未检查更新";

// The submenu "客户端更新" and its four changing items; written once when the menu is built.
struct UpdateMenu {
  std::shared_ptr<shell::Submenu> menu;
  std::shared_ptr<shell::MenuItem> progress;
  std::shared_ptr<shell::MenuItem> check;
  std::shared_ptr<shell::MenuItem> download;
  std::shared_ptr<shell::MenuItem> install;
};

// How the update flows reach the release host: the updater's configuration (feed, key, running
// version, platform keys, check time-out, installer place) and the download time-out of a release.
struct UpdateSettings {
  updates::UpdaterConfig updater;
  std::chrono::milliseconds download_timeout{600'000};
};

class State {
 public:
  State(UpdateMenu menu_, UpdateSettings settings_) : menu(std::move(menu_)), settings(std::move(settings_)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const UpdateMenu menu;
  const UpdateSettings settings;

  struct Fields {
    UpdateStatus status = UpdateStatus::Idle;
    std::string message = std::string(kNotCheckedText);  // the "update-progress" line
    std::optional<std::uint64_t> progress{};              // the last published download progress number
    std::optional<PendingUpdate> pending{};
    std::optional<updates::VerifiedPackage> package{};
    // A package kept from an install that failed, waiting for the next check to tell whether the
    // feed still offers it (then it spares the download) or not (then it goes).
    std::optional<std::filesystem::path> kept{};
  };

  std::mutex mutex;
  Fields fields;  // under mutex
};

// What the menu shows for one consistent reading of the state.
struct UpdateSnapshot {
  UpdateStatus status = UpdateStatus::Idle;
  std::string message;
  bool has_pending = false;
  bool has_package = false;
};

struct UpdateMenuView {
  std::string title;
  std::string progress_text;
  bool check_enabled = false;
  bool download_enabled = false;
  bool install_enabled = false;
  friend bool operator==(const UpdateMenuView&, const UpdateMenuView&) = default;
};

UpdateSnapshot snapshot(State& state);
// The submenu title by status: "客户端更新", or with " · 有新版", " · 下载中", " · 可安装", " · 安装中".
std::string update_menu_title(UpdateStatus status);
UpdateMenuView update_menu_view(const UpdateSnapshot& snapshot);

}  // namespace tolvenmark::updates
