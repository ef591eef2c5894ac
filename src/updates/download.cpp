/*
 * Runs the package download. start_update_download moves the State from Available to Downloading
 * under its mutex, publishes it and spawns download_update_task with a copy of the pending
 * release. The task builds an updater and downloads with a callback that writes whole-number
 * progress into the State. It ends in Downloaded with the verified package, or back in Available
 * with the failure text. Each change is made under state.mutex, and publish_update_state is called
 * after the lock is released.
 */
#include "src/updates/download.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "platform/base/process_output.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "src/updates/updater.h"
#include "src/updates/menu.h"

namespace tolvenmark::updates {

namespace {

constexpr std::string_view kDownloadingText = "正在下载更新…";
constexpr std::string_view kProgressPrefix = "正在下载更新：";
constexpr std::string_view kDownloadedSuffix = " 已下载并验证，可安装重启";
constexpr std::string_view kFailureLinePrefix = "壳更新下载或验签失败：";
constexpr std::uint64_t kMegabyte = 1'000'000;

// Publishes only when the whole number changes, so the menu changes at most 101 times with a size.
void report_progress(shell::App& app, State& state, std::uint64_t received, std::optional<std::uint64_t> size) {
  const auto number = progress_number(received, size);
  {
    std::lock_guard lock(state.mutex);
    // An unchanged number returns before the message is rebuilt or anything is published, so
    // callbacks within the same percent or megabyte cost only the lock.
    if (state.fields.progress == number) return;
    state.fields.progress = number;
    state.fields.message = progress_message(number, size.has_value());
  }
  publish_update_state(app, state);
}

}  // namespace

std::uint64_t progress_number(std::uint64_t received, std::optional<std::uint64_t> size) {
  // Without a size the number counts whole megabytes: 2,500,000 received bytes give 2.
  if (!size) return received / kMegabyte;
  std::uint64_t product = 0;
  // For example, 30 of 120 bytes gives 3000 / 120 = 25. An overflowing product saturates at the
  // maximum, and the min below then caps the result at 100.
  if (__builtin_mul_overflow(received, std::uint64_t{100}, &product))
    product = std::numeric_limits<std::uint64_t>::max();
  return std::min<std::uint64_t>(product / *size, 100);
}

std::string progress_message(std::uint64_t number, bool has_size) {
  return fmt::format("{}{}{}", kProgressPrefix, number, has_size ? "%" : " MB");
}

void start_update_download(shell::App& app) {
  auto state = app.state<State>();
  if (!state) return;
  std::optional<PendingUpdate> release;
  {
    std::lock_guard lock(state->mutex);
    // The check and the switch to Downloading happen under one lock, so a second request made
    // while Downloading returns here and starts no second task.
    if (state->fields.status != UpdateStatus::Available || !state->fields.pending) return;
    state->fields.status = UpdateStatus::Downloading;
    state->fields.message = std::string(kDownloadingText);
    state->fields.progress.reset();
    release = state->fields.pending;
  }
  publish_update_state(app, *state);
  // The task gets its own copy of the release, taken under the lock, so it does not read the
  // pending field afterwards.
  app.runtime().spawn_detached(download_update_task(app, std::move(*release)));
}

rt::Task<void> download_update_task(shell::App& app, PendingUpdate release) {
  auto state = app.state<State>();
  if (!state) co_return;

  Result<updates::VerifiedPackage> package = fail("");
  if (auto built = updates::Updater::create(state->settings.updater); !built) {
    package = fail(built.error());
  } else {
    updates::DownloadProgress on_progress = [&app, state](std::uint64_t received, std::optional<std::uint64_t> size) {
      report_progress(app, *state, received, size);
    };
    package = co_await built->download(release, std::move(on_progress));
  }

  if (package) {
    std::lock_guard lock(state->mutex);
    state->fields.package = std::move(*package);
    state->fields.status = UpdateStatus::Downloaded;
    state->fields.message = release.version + std::string(kDownloadedSuffix);
  } else {
    stderr_line(fmt::format("{}{}", kFailureLinePrefix, package.error()));
    std::lock_guard lock(state->mutex);
    // A failure drops any package and goes back to Available, which start_update_download requires
    // before it accepts a new request.
    state->fields.package.reset();
    state->fields.status = UpdateStatus::Available;
    state->fields.message = std::string(kDownloadFailedText);
  }
  publish_update_state(app, *state);
}

}  // namespace tolvenmark::updates
