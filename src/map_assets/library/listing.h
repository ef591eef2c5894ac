// The map library window's summary (the page command list_map_library): per map, how many files the
// catalog knows, how many are stored with their exact size somewhere, and the space the three store
// directories take. Reads metadata only: a file of the right size counts as present whatever its
// content; whether a copy is intact is the business of a repair. Takes neither the library lock nor
// the repair gate, so it answers during a repair or a preservation.
//
// The command table runs list_map_library_command as a task whose result is the call's one answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "platform/shell/command.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::map_assets {

class MapAssets;

inline constexpr std::string_view kListCommand = "list_map_library";
inline constexpr std::string_view kLibraryUnreadable = "暂时无法读取地图资源目录";

struct MapRow {
  std::string slug;
  std::uint64_t assets = 0;       // catalog entries of the map
  std::uint64_t present = 0;      // of those, entries with an object file of exactly byteLength bytes
  std::uint64_t bytes = 0;        // sum of byteLength over the entries
  std::uint64_t storedBytes = 0;  // lengths of every object file found for them, in all directories

  friend bool operator==(const MapRow&, const MapRow&) = default;
};

struct LibrarySummary {
  std::vector<MapRow> maps;  // one per slug, slugs in ascending byte order
  std::uint64_t cacheBytes = 0;
  std::uint64_t installedBytes = 0;
  std::uint64_t bundledBytes = 0;

  friend bool operator==(const LibrarySummary&, const LibrarySummary&) = default;
};

// The blocking survey of the catalog and the three directories. Cannot fail: what cannot be read
// counts as absent or empty.
LibrarySummary scan_map_library(MapAssets& assets);

// {"maps":[{"slug":…,"assets":…,"present":…,"bytes":…,"storedBytes":…},…],"cacheBytes":…,
//  "installedBytes":…,"bundledBytes":…}, no whitespace.
std::string library_summary_json(const LibrarySummary& summary);

// The command body: the caller check, then the survey on the blocking pool. Yields the summary
// JSON or the rejection text.
rt::Task<Result<std::string>> list_map_library(std::shared_ptr<MapAssets> assets,
                                               std::shared_ptr<shell::WebviewWindow> caller);

// The handler (the command takes no arguments).
rt::Task<shell::CommandResult> list_map_library_command(shell::App& app, shell::CommandCaller caller,
                                                        shell::NoArguments);

}  // namespace tolvenmark::map_assets
