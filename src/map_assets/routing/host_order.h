// The order in which a load or a repair tries the download hosts for one asset: in the region the
// regional host once first, then the asset host at most twice, the second time only after a
// failure that another try may cure.
#pragma once

#include <memory>

#include "platform/runtime/task.h"
#include "src/map_assets/download.h"

namespace tolvenmark::map_assets {

class MapAssets;

// Whether a failed regional attempt falls back to the asset host (not after "storage").
bool falls_back_to_asset_host(const LoadOutcome& failure);
// Whether a failed first attempt on the asset host earns a second one: a time-out, a network,
// size or digest failure, or HTTP 408, 429 or 5xx.
bool earns_second_attempt(const LoadOutcome& failure);

// The result of the last attempt made.
rt::Task<DownloadResult> download_by_host_order(std::shared_ptr<MapAssets> assets, bool in_region, Asset asset,
                                                ProgressSink progress);

}  // namespace tolvenmark::map_assets
