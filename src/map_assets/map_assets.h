// The one shared state of the map asset library, created once by the setup and reached through the
// application's managed state by the load, cancel, listing, repair and diagnostics code.
//
//   auto assets = create_map_assets(app, origins);   // trims the cache, reads the catalogs
//   if (!assets) return fail(assets.error());
//   app.manage(*assets);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/clock/clock.h"
#include "platform/net/http_client.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/watch.h"
#include "src/map_assets/journal.h"
#include "src/map_assets/asset.h"
#include "src/map_assets/catalog/catalog.h"
#include "src/map_assets/store.h"
#include "src/map_assets/routing/region.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::map_assets {

// The https origins (no path, no trailing slash) the map traffic goes to, from the configuration.
struct MapOrigins {
  std::string site;     // the trainer site: its map-region endpoint
  std::string assets;   // the asset host
  std::string release;  // the release host, which is also the regional download host
};

struct MapRoutes {
  std::string regionUrl;   // site + "/api/map-region"
  std::string cdnBase;     // release + "/brassel/tolvenmark-maps"
  std::string assetsBase;  // the asset origin
  std::chrono::nanoseconds regionTimeout{1'500'000'000};
};

MapRoutes map_routes(const MapOrigins& origins);

// Loads in flight: request id to the setting side of that load's cancel signal; at most four.
struct ActiveRequests {
  static constexpr std::size_t kMaxLoads = 4;
  std::mutex lock;
  std::map<std::string, rt::WatchSetter, std::less<>> table;
};

class MapAssets {
 public:
  MapAssets(StoreDirs dirs, MapRoutes routes, net::HttpClient http, std::vector<Asset> catalog,
            const clock::Clock& clock);
  MapAssets(const MapAssets&) = delete;
  MapAssets& operator=(const MapAssets&) = delete;

  // A copy of the whole catalog, in catalog order.
  std::vector<Asset> catalog_snapshot();

  const StoreDirs dirs;
  const MapRoutes routes;
  RegionAnswer region;
  const net::HttpClient http;
  const std::filesystem::path catalog_file;
  Catalog catalog;
  rt::AsyncMutex library_lock;  // held across the preservation of the shipped maps and a repair
  ActiveRequests requests;
  rt::Semaphore repair_gate{1};  // only ever tried, by repairs
  MapJournal journal;
};

struct MapAssetsOptions {
  std::filesystem::path resource_dir;    // the installation's resources
  std::filesystem::path local_data_dir;  // the per-user local data directory
  MapOrigins origins;
  const clock::Clock* clock = nullptr;   // for the journal's times; the system clock when null
  std::optional<std::filesystem::path> ca_file;  // trust for loopback test servers only
  // The longest wait for the next data of a download; tests shorten it to see a stalled server.
  std::chrono::milliseconds read_timeout{30'000};
};

// Builds the state: store layout, the trim of the download cache to 2 GiB, the built-in catalog
// merged with "catalog.json", the HTTP client. Creates no directory and no file. Fails when the
// built-in catalog does not parse ("构建地图目录无效") or the HTTP client cannot be built.
Result<std::shared_ptr<MapAssets>> create_map_assets(const MapAssetsOptions& options);

// The same with the directories the window shell reports and the runtime's clock. Main thread,
// before any page command can reach the state.
Result<std::shared_ptr<MapAssets>> create_map_assets(shell::App& app, const MapOrigins& origins);

}  // namespace tolvenmark::map_assets
