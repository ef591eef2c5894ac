// The map library window's check-and-repair of one map (the page command repair_map_library): for
// every catalog entry of the map, a verified copy is obtained the way a load obtains it (a local
// copy, else a download), then the damaged copies in the download cache and the installed directory
// are rewritten from it, and a missing preserved copy is recreated when its shipped file exists.
//
// One repair at a time: the repair gate is only tried, so a second repair is refused at once. The
// library lock, taken after the gate and released before it, keeps a repair and a preservation of
// the shipped maps apart. Loads and listings take neither and run on during a repair.
//
// The command table runs repair_map_library_command as a task whose result is the call's one answer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "platform/shell/command.h"
#include "src/map_assets/asset.h"
#include "src/map_assets/store.h"
#include "src/map_assets/load_outcome.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::map_assets {

class MapAssets;

inline constexpr std::string_view kRepairCommand = "repair_map_library";
inline constexpr std::string_view kRepairJournalPrefix = "repair-";

inline constexpr std::string_view kRepairBusy = "另一张地图正在检查，请稍候";
inline constexpr std::string_view kRepairUnknownMap = "未找到这张地图的资源清单";
inline constexpr std::string_view kRepairDownloadIncomplete = "下载未完成，请检查网络后重试；已修好的资源会保留";
inline constexpr std::string_view kRepairDownloadMismatch = "下载资源未通过校验，请稍后重试";
inline constexpr std::string_view kRepairCannotStore = "无法保存资源，请检查可用磁盘空间和目录权限";
inline constexpr std::string_view kRestoreNoDirectory = "无法修复资源目录";
inline constexpr std::string_view kRestoreCannotWrite = "无法写入地图资源";
inline constexpr std::string_view kRestoreCannotFlush = "无法保存地图资源";
inline constexpr std::string_view kRestoreCannotReplace = "无法替换损坏的地图资源";
inline constexpr std::string_view kRestoreLost = "资源校验未完成";

struct RepairResult {
  std::uint64_t checked = 0;   // catalog entries of the map, each fetched and restored
  std::uint64_t repaired = 0;  // files the restore rewrote (0, 1 or 2 per entry)

  friend bool operator==(const RepairResult&, const RepairResult&) = default;
};

// {"checked":…,"repaired":…}
std::string repair_result_json(const RepairResult& result);

// The text a repair answers with when the fetch of an entry failed with this outcome.
std::string_view repair_fetch_failure_text(const LoadOutcome& failure);

// The blocking restore of one entry from its verified content: in the download cache a copy that
// exists and fails verification is rewritten (a missing one is left missing); in the installed
// directory likewise, and a missing copy is written when the shipped directory has a file of that
// name. Yields the number of files written, or the text of the first failure.
Result<std::uint32_t> restore_asset_copies(const StoreDirs& dirs, const Asset& asset,
                                           std::span<const std::uint8_t> content);

// The repair after the caller check: gate, lock, the map's entries one after another. Yields the
// result or the rejection text; entries repaired before a failure stay repaired.
rt::Task<Result<RepairResult>> repair_map_library(std::shared_ptr<MapAssets> assets, std::string slug);

// The command's argument: `slug` (an argument error rejects the call).
Result<std::string> decode_repair_args(const shell::CommandArgs& args);
// The handler: checks the caller, repairs, answers with the RepairResult JSON or the text.
rt::Task<shell::CommandResult> repair_map_library_command(shell::App& app, shell::CommandCaller caller,
                                                          std::string slug);

}  // namespace tolvenmark::map_assets
