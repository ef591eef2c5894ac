/*
 * Builds the shared map asset state. Routes are derived from the configured origins. Creation
 * cleans the store, trims the download cache, merges the remembered catalog into the built-in one
 * and builds the HTTP client. The constructor then moves all of it into one MapAssets, whose
 * catalog can be copied under its lock.
 */
#include "src/map_assets/map_assets.h"

#include <fmt/format.h>

#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"

namespace tolvenmark::map_assets {
namespace {
// The connect time-out is fixed, while the read time-out comes from the options.
constexpr auto kConnectTimeout = std::chrono::seconds(15);
}  // namespace

MapRoutes map_routes(const MapOrigins& origins) {
  // Each route is the origin with a fixed path appended. For example, release origin R gives R +
  // "/brassel/tolvenmark-maps". The asset base is the asset origin unchanged.
  return {origins.site + "/api/map-region", origins.release + "/brassel/tolvenmark-maps", origins.assets};
}

MapAssets::MapAssets(StoreDirs store, MapRoutes map_routes, net::HttpClient client, std::vector<Asset> entries,
                     const clock::Clock& clock)
    : dirs(std::move(store)),
      routes(std::move(map_routes)),
      http(std::move(client)),
      catalog_file(dirs.cache / kCatalogFileName),
      journal(clock) {
  catalog.entries = std::move(entries);
}

std::vector<Asset> MapAssets::catalog_snapshot() {
  std::lock_guard guard(catalog.lock);
  // The copy is made while the lock is held, so callers never see a half-updated list.
  return catalog.entries;
}

Result<std::shared_ptr<MapAssets>> create_map_assets(const MapAssetsOptions& options) {
  StoreDirs dirs = store_dirs(options.resource_dir, options.local_data_dir);
  // Leftover partial and temporary files are removed before the trim measures the cache.
  remove_interrupted_writes(dirs);
  trim_download_cache(dirs.cache);

  auto entries = TM_TRY(builtin_catalog());
  // The remembered catalog file is read from the cache directory, the same path the constructor
  // later saves to.
  merge_remembered_catalog(dirs.cache / kCatalogFileName, entries);

  net::HttpSettings settings;
  settings.connect_timeout = kConnectTimeout;
  settings.read_timeout = options.read_timeout;
  settings.ca_file = options.ca_file;
  auto http = net::HttpClient::create(std::move(settings));
  if (!http) return fail(fmt::format("cannot build the map library's HTTP client: {}", http.error().text));

  // The clock pointer is dereferenced only when set; otherwise the system clock is used.
  const clock::Clock& clock = options.clock ? *options.clock : clock::system_clock();
  return std::make_shared<MapAssets>(std::move(dirs), map_routes(options.origins), std::move(*http),
                                     std::move(entries), clock);
}

Result<std::shared_ptr<MapAssets>> create_map_assets(shell::App& app, const MapOrigins& origins) {
  MapAssetsOptions options;
  // A failure to report either directory returns early, before any cleanup runs.
  options.resource_dir = TM_TRY(app.resource_dir());
  options.local_data_dir = TM_TRY(app.local_data_dir());
  options.origins = origins;
  options.clock = &app.runtime().clock();
  return create_map_assets(options);
}

}  // namespace tolvenmark::map_assets
