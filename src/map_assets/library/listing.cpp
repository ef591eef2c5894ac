/*
 * Builds the summary shown to the library window. It gives per-slug counts and byte totals from
 * the catalog, compared with object files in the cache, installed and shipped directories, plus
 * each directory's total. The command checks the caller first, scans on the blocking pool, then
 * serializes the result with the JSON writer.
 */
#include "src/map_assets/library/listing.h"

#include <array>
#include <map>

#include <fmt/format.h>

#include "platform/json/writer.h"
#include "platform/runtime/blocking.h"
#include "platform/shell/app.h"
#include "src/map_assets/library/library_window.h"
#include "src/map_assets/verify.h"
#include "src/map_assets/map_assets.h"

namespace tolvenmark::map_assets {

LibrarySummary scan_map_library(MapAssets& assets) {
  // Held by value (auto without &), so the loop walks its own list.
  const auto catalog = assets.catalog_snapshot();
  const std::array<const std::filesystem::path*, 3> directories{&assets.dirs.cache, &assets.dirs.installed,
                                                                &assets.dirs.shipped};
  // std::string orders by bytes, so a slug that is a prefix of another comes first.
  std::map<std::string, MapRow, std::less<>> rows;
  for (const auto& asset : catalog) {
    const std::string_view slug = asset_slug(asset.path);
    auto row = rows.find(slug);
    // Rows are created on first sight of a slug, so a map appears only when the catalog lists it.
    if (row == rows.end()) row = rows.emplace(std::string(slug), MapRow{std::string(slug)}).first;
    row->second.assets += 1;
    row->second.bytes += asset.byteLength;
    bool present = false;
    // One asset may count in several directories: a 100-byte file found in both cache and
    // installed adds 200 to storedBytes, while present counts that asset once.
    for (const auto* directory : directories) {
      const auto length = plain_file_len(object_path(*directory, asset));
      if (!length) continue;
      row->second.storedBytes += *length;
      // Present needs a copy of exactly the catalog length, but a shorter file still adds to
      // storedBytes.
      present = present || *length == asset.byteLength;
    }
    if (present) row->second.present += 1;
  }

  LibrarySummary summary;
  summary.maps.reserve(rows.size());
  // Moved out in map order, so the rows come sorted by slug bytes.
  for (auto& [slug, row] : rows) summary.maps.push_back(std::move(row));
  summary.cacheBytes = sum_object_files(assets.dirs.cache);
  summary.installedBytes = sum_object_files(assets.dirs.installed);
  summary.bundledBytes = sum_object_files(assets.dirs.shipped);
  return summary;
}

std::string library_summary_json(const LibrarySummary& summary) {
  json::Writer out;
  out.begin_object().key("maps").begin_array();
  for (const auto& row : summary.maps) {
    out.begin_object().key("slug").string(row.slug).key("assets").unsigned_number(row.assets);
    out.key("present").unsigned_number(row.present).key("bytes").unsigned_number(row.bytes);
    out.key("storedBytes").unsigned_number(row.storedBytes).end_object();
  }
  out.end_array().key("cacheBytes").unsigned_number(summary.cacheBytes);
  out.key("installedBytes").unsigned_number(summary.installedBytes);
  out.key("bundledBytes").unsigned_number(summary.bundledBytes);
  return out.end_object().take();
}

rt::Task<Result<std::string>> list_map_library(std::shared_ptr<MapAssets> assets,
                                               std::shared_ptr<shell::WebviewWindow> caller) {
  auto checking = check_library_caller(std::move(caller));
  auto checked = co_await std::move(checking);
  // A refused caller gets the check's own error text.
  if (!checked) co_return fail(std::move(checked.error()));
  auto scan = [assets] { return scan_map_library(*assets); };
  auto scanned = co_await rt::run_blocking(std::move(scan));
  // A failed pool run is reported as an unreadable library.
  if (!scanned) co_return fail(std::string(kLibraryUnreadable));
  co_return library_summary_json(*scanned);
}

rt::Task<shell::CommandResult> list_map_library_command(shell::App& app, shell::CommandCaller caller,
                                                        shell::NoArguments) {
  auto assets = app.state<MapAssets>();
  // Missing MapAssets state is answered the same as an unreadable library.
  if (!assets) co_return fail(std::string(kLibraryUnreadable));
  auto listing = list_map_library(std::move(assets), std::move(caller.webview));
  TM_CO_TRY(listed, co_await std::move(listing));
  co_return std::move(listed);
}

}  // namespace tolvenmark::map_assets
