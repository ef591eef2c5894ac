/*
 * Chooses the download hosts for one asset and the order in which to try them. The two predicates
 * classify a failed attempt's code. The coroutine makes at most three download attempts and
 * returns the last result.
 */
#include "src/map_assets/routing/host_order.h"

#include "src/map_assets/map_assets.h"

namespace tolvenmark::map_assets {

bool falls_back_to_asset_host(const LoadOutcome& failure) {
  switch (failure.code) {
    case LoadCode::http:
    case LoadCode::size:
    case LoadCode::timeout:
    // Only these four codes move on to the asset host. "storage", "cancelled" and the others end
    // the load with the regional result.
    case LoadCode::network: return true;
    default: return false;
  }
}

bool earns_second_attempt(const LoadOutcome& failure) {
  switch (failure.code) {
    case LoadCode::timeout:
    case LoadCode::network:
    case LoadCode::size: return true;
    case LoadCode::http:
      // Only listed statuses retry. For example, 503 earns a second attempt, while 404, or an http
      // failure without a status, does not.
      return failure.status && (*failure.status == 408 || *failure.status == 429 || *failure.status >= 500);
    default: return false;
  }
}

rt::Task<DownloadResult> download_by_host_order(std::shared_ptr<MapAssets> assets, bool in_region, Asset asset,
                                                ProgressSink progress) {
  // Each attempt is built as a named task first: g++ 12 mishandles temporaries inside co_await.
  if (in_region) {
    auto attempt = download_asset(assets, assets->routes.cdnBase + asset.path, asset, progress);
    auto regional = co_await std::move(attempt);
    // For example, a regional 404 falls back to the asset host; a regional "storage" failure is
    // returned as is.
    if (regional || !falls_back_to_asset_host(regional.error())) co_return regional;
  }
  const std::string url = assets->routes.assetsBase + asset.path;
  auto first_attempt = download_asset(assets, url, asset, progress);
  auto first = co_await std::move(first_attempt);
  // For example, a first "timeout" leads to one more attempt on the same URL, and that attempt's
  // result is returned whatever it is.
  if (first || !earns_second_attempt(first.error())) co_return first;
  auto second_attempt = download_asset(assets, url, asset, progress);
  co_return co_await std::move(second_attempt);
}

}  // namespace tolvenmark::map_assets
