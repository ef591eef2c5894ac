// Preservation of the shipped maps: every shipped map file that passes its checks is copied into the
// per-user installed directory, so that verified copies outlive the installation an update replaces.
// Runs once at every start (nobody waits for it) and before an update installer starts (the
// update waits and gives up the installation when it fails). Never deletes anything, never changes
// the catalog; a copy that is already valid is never rewritten.
//
//   setup:   app.runtime().spawn_detached(preserve_shipped_maps_task(app));
//   update:  auto preserving = preserve_shipped_maps(app.state<MapAssets>());
//            auto preserved = co_await std::move(preserving);
//            if (!preserved) ... "安装前保留地图失败：" + preserved.error() ...
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::map_assets {

class MapAssets;

inline constexpr std::string_view kShippedDirInvalid = "地图资源目录无效";
inline constexpr std::string_view kManifestInvalid = "随包地图清单无效";
inline constexpr std::string_view kShippedPathInvalid = "随包地图路径无效";
inline constexpr std::string_view kShippedCheckFailed = "随包地图校验失败：";  // followed by the digest
inline constexpr std::string_view kPreservationFailedAtStart = "随包地图尚未保存到独立目录：";
inline constexpr std::string_view kMapLibraryNotReady = "地图资源库尚未就绪";

// The blocking body. Reads "manifest.json" beside `shipped`, checks it against `asset_origin` (the
// asset host's origin), then makes sure that `installed` holds a valid copy of every entry, copying
// the verified shipped file where it does not. The first failure ends the run with its text; copies
// made before it stay. No shipped directory: success, with nothing read or created.
Result<void> copy_shipped_maps(const std::filesystem::path& shipped, const std::filesystem::path& installed,
                               std::string_view asset_origin);

// Whether someone waits for a preservation: the update does; the start-up run is background work,
// whose blocking body runs at the lowest CPU priority and in the idle I/O class.
enum class Urgency { awaited, background };

// Takes the library lock (waiting for a running repair or preservation), runs copy_shipped_maps on
// the blocking pool, releases the lock whatever the outcome. A lost blocking task fails with the
// runtime's description of it; a missing state fails with kMapLibraryNotReady.
rt::Task<Result<void>> preserve_shipped_maps(std::shared_ptr<MapAssets> assets, Urgency urgency = Urgency::awaited);

// Puts the calling thread at the lowest CPU priority (niceness 19) and in the idle I/O class. An
// unprivileged thread cannot undo this: call it on a thread made for background work only.
void lower_own_priority();

// The start-up task: awaits preserve_shipped_maps and writes one line to standard error when it
// fails ("随包地图尚未保存到独立目录：" and the text). Nothing else: no log event, nothing shown.
rt::Task<void> preserve_shipped_maps_task(std::shared_ptr<MapAssets> assets);
// The same for the application's managed MapAssets, looked up now.
rt::Task<void> preserve_shipped_maps_task(shell::App& app);

}  // namespace tolvenmark::map_assets
