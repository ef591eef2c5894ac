#include "src/map_assets/library/preserve.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/process_output.h"
#include "platform/runtime/blocking.h"
#include "platform/shell/app.h"
#include "src/map_assets/library/object_copy.h"
#include "src/map_assets/library/shipped_manifest.h"
#include "src/map_assets/verify.h"
#include "src/map_assets/map_assets.h"

namespace tolvenmark::map_assets {
namespace {

// The whole file, or the system's text for why it cannot be read.
Result<std::string> read_manifest_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(std::strerror(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

Result<void> preserve_entry(const ManifestEntry& entry, const std::filesystem::path& shipped,
                            const std::filesystem::path& installed) {
  const Asset asset = entry.asset();
  if (!validate_asset_route(asset)) return fail(std::string(kShippedPathInvalid));
  const auto target = object_path(installed, asset);
  // Every start reads the whole store; what it reads is left in the page cache only where it was.
  if (is_good_copy(target, asset, CacheUse::leave_as_found)) return {};
  // The bytes written are the ones just verified: the shipped file is read only once.
  auto content = verify_cached_asset(object_path(shipped, asset), asset, CacheUse::leave_as_found);
  if (!content) return fail(std::string(kShippedCheckFailed) + asset.sha256);
  if (auto copied = write_object_copy(installed, target, content->view()); !copied)
    return fail(std::move(copied.error().text));
  return {};
}

// The start-up run reads and hashes hundreds of megabytes while the window and its engine start.
// It runs on a thread of its own at the lowest CPU priority and in the idle I/O class, so that it
// takes only what the start leaves unused. The thread is made for the run: a pool thread could
// not take its priority back (an unprivileged thread may lower its niceness only), and every
// later task on it would run slowed. The pool thread waits for it, as it waited for the body.
template <typename Body>
auto in_background(Body body) -> decltype(body()) {
  std::optional<decltype(body())> outcome;
  try {
    std::thread worker([&] {
      lower_own_priority();
      outcome.emplace(body());
    });
    worker.join();
  } catch (const std::system_error&) {  // no thread to be had: run here, as before
  }
  if (!outcome) outcome.emplace(body());
  return std::move(*outcome);
}

}  // namespace

void lower_own_priority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  constexpr int kWhoThread = 1;  // IOPRIO_WHO_PROCESS: for a thread id, that thread
  constexpr int kIdleClass = 3;  // IOPRIO_CLASS_IDLE
  constexpr int kClassShift = 13;
  ::syscall(SYS_ioprio_set, kWhoThread, ::gettid(), kIdleClass << kClassShift);
}

Result<void> copy_shipped_maps(const std::filesystem::path& shipped, const std::filesystem::path& installed,
                               std::string_view asset_origin) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(shipped, ec)) || ec) return {};
  const auto parent = shipped.parent_path();
  if (parent.empty()) return fail(std::string(kShippedDirInvalid));

  const auto text = TM_TRY(read_manifest_text(parent / kManifestFileName));
  const auto manifest = TM_TRY(parse_manifest(text));
  if (!is_usable_manifest(manifest, asset_origin)) return fail(std::string(kManifestInvalid));

  std::filesystem::create_directories(installed, ec);
  if (ec) return fail(ec.message());
  for (const auto& entry : manifest.entries) TM_TRY_VOID(preserve_entry(entry, shipped, installed));
  return {};
}

rt::Task<Result<void>> preserve_shipped_maps(std::shared_ptr<MapAssets> assets, Urgency urgency) {
  if (!assets) co_return fail(std::string(kMapLibraryNotReady));
  auto locking = assets->library_lock.lock();
  auto guard = co_await std::move(locking);
  auto copy = [shipped = assets->dirs.shipped, installed = assets->dirs.installed, origin = assets->routes.assetsBase,
               urgency] {
    auto body = [&] { return copy_shipped_maps(shipped, installed, origin); };
    return urgency == Urgency::background ? in_background(body) : body();
  };
  auto copied = co_await rt::run_blocking(std::move(copy));
  guard.unlock();
  if (!copied) co_return fail(std::move(copied.error().description));
  co_return std::move(*copied);
}

rt::Task<void> preserve_shipped_maps_task(std::shared_ptr<MapAssets> assets) {
  auto preserving = preserve_shipped_maps(std::move(assets), Urgency::background);
  auto preserved = co_await std::move(preserving);
  if (!preserved) {
    stderr_line(std::string(kPreservationFailedAtStart) + preserved.error());
  }
}

rt::Task<void> preserve_shipped_maps_task(shell::App& app) {
  return preserve_shipped_maps_task(app.state<MapAssets>());
}

}  // namespace tolvenmark::map_assets
