/*
 * Copies the shared update state under its mutex into a snapshot, then turns that snapshot into
 * the submenu's title, text and enabled flags without holding the lock, so the view comes from one
 * consistent reading.
 */
#include "src/updates/state.h"

namespace tolvenmark::updates {

namespace {

constexpr std::string_view kMenuTitle = "客户端更新";

}  // namespace

UpdateSnapshot snapshot(State& state) {
  std::lock_guard lock(state.mutex);
  return UpdateSnapshot{
      .status = state.fields.status,
      .message = state.fields.message,
      .has_pending = state.fields.pending.has_value(),
      .has_package = state.fields.package.has_value(),
  };
}

std::string update_menu_title(UpdateStatus status) {
  std::string title(kMenuTitle);
  switch (status) {
    case UpdateStatus::Available:
      return title + " · 有新版";
    case UpdateStatus::Downloading:
      return title + " · 下载中";
    case UpdateStatus::Downloaded:
    case UpdateStatus::Confirming:
      return title + " · 可安装";
    case UpdateStatus::Installing:
      return title + " · 安装中";
    case UpdateStatus::Idle:
    case UpdateStatus::Checking:
      break;
  }
  return title;
}

UpdateMenuView update_menu_view(const UpdateSnapshot& snapshot) {
  // Checking (1), Downloading (3), Downloaded (4), Confirming (5) and Installing (6) each leave
  // bit 0 or bit 2 set, so checking stays disabled in those statuses. Installing also needs a
  // verified package, not just the pending release.
  return UpdateMenuView{
      .title = update_menu_title(snapshot.status),
      .progress_text = snapshot.message,
      // Idle (0) and Available (2) are the statuses with bit 0 and bit 2 clear.
      .check_enabled = (static_cast<std::uint8_t>(snapshot.status) & 5) == 0,
      .download_enabled = snapshot.status == UpdateStatus::Available && snapshot.has_pending,
      .install_enabled = snapshot.status == UpdateStatus::Downloaded && snapshot.has_pending && snapshot.has_package,
  };
}

}  // namespace tolvenmark::updates
