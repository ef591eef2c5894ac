// The user's region, asked of the trainer site's map-region endpoint once per run and only on the
// way to a download. True only when the endpoint named the region "CN"; every failure, a slow
// answer included, is false, and the answer is kept for the rest of the run.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/net/http_client.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"

namespace tolvenmark::map_assets {

class MapAssets;

// Set at most once per process. The query right makes concurrent first callers wait for one query.
class RegionAnswer {
 public:
  std::optional<bool> get() const;
  // The first answer stays; later ones are ignored.
  void set(bool in_region);

  rt::AsyncMutex query_right;

 private:
  mutable std::mutex lock_;
  std::optional<bool> value_;
};

// Adds the request header "Cache-Control" with `value`.
void with_cache_control(net::Headers& headers, std::string_view value);

// True when the map-region endpoint's answer is a JSON object whose `region` is the string "CN".
bool region_is_cn(std::string_view body);

// The stored answer, or the one query of the run bounded by the routes' region time-out. Never
// fails. A caller abandoned while querying leaves the answer empty for the next one to ask.
rt::Task<bool> resolve_map_region(std::shared_ptr<MapAssets> assets);

}  // namespace tolvenmark::map_assets
