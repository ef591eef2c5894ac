/*
 * Finds the user's region once per run. The region endpoint is queried with no-store caching, and
 * only a JSON object whose region is "CN" counts as true. RegionAnswer holds the first stored
 * answer under a plain mutex, and its async query right serialises first callers so that only one
 * query runs. The query races the routes' region time-out.
 */
#include "src/map_assets/routing/region.h"

#include <string>

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/runtime/race.h"
#include "platform/runtime/time.h"
#include "src/map_assets/map_assets.h"

namespace tolvenmark::map_assets {
namespace {

constexpr std::string_view kRegionInChina = "CN";

struct RegionReply {
  json::Value region;
};

const json::Record<RegionReply>& region_reply_record() {
  // Only an object counts: the positional form would read ["CN"] as a region.
  static const auto record =
      json::Record<RegionReply>("RegionReply", json::UnknownKeys::Skip, json::Positional::Refused)
          .field("region", &RegionReply::region);
  // A function-local static is initialised once, even with concurrent first callers.
  return record;
}

bool was_cancelled(const net::NetError& error) { return error.kind == net::NetError::Kind::cancelled; }

// The whole query; false on any failure, nothing when the querying task is being abandoned.
rt::Task<std::optional<bool>> query_region(std::shared_ptr<MapAssets> assets) {
  net::Headers headers;
  with_cache_control(headers, "no-store");
  auto request = assets->http.get(assets->routes.regionUrl, std::move(headers));
  auto response = co_await std::move(request);
  // Only a cancelled request answers nothing; every other error, and any status outside 200 to
  // 299, answers false.
  if (!response && was_cancelled(response.error())) co_return std::nullopt;
  if (!response || response->status() < 200 || response->status() > 299) co_return false;
  std::string body;
  while (true) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) co_return was_cancelled(chunk.error()) ? std::nullopt : std::optional<bool>(false);
    // An empty chunk ends the body.
    if (!*chunk) break;
    body.append(reinterpret_cast<const char*>((**chunk).data()), (**chunk).size());
  }
  co_return region_is_cn(body);
}

}  // namespace

std::optional<bool> RegionAnswer::get() const {
  std::lock_guard guard(lock_);
  return value_;
}

void RegionAnswer::set(bool in_region) {
  std::lock_guard guard(lock_);
  // Only the first value is kept; a later set is ignored.
  if (!value_) value_ = in_region;
}

void with_cache_control(net::Headers& headers, std::string_view value) {
  headers.push_back({"Cache-Control", std::string(value)});
}

bool region_is_cn(std::string_view body) {
  auto reply = json::read(body, region_reply_record());
  // A reply that fails to parse, or whose region is missing or not a string, reads as false.
  return reply && reply->region.is_string() && reply->region.get_ref<const std::string&>() == kRegionInChina;
}

rt::Task<bool> resolve_map_region(std::shared_ptr<MapAssets> assets) {
  // The stored answer is read without waiting on the query right.
  if (auto known = assets->region.get()) co_return *known;
  // The right stays held until this coroutine ends, so callers queued behind it find the stored
  // answer.
  auto right = co_await assets->region.query_right.lock();
  // Whoever held the right before may have answered meanwhile.
  if (auto known = assets->region.get()) co_return *known;
  auto query = query_region(assets);
  auto racing = rt::race(std::move(query), rt::sleep(assets->routes.regionTimeout));
  auto raced = co_await std::move(racing);
  // An abandoned query answers nothing: the next caller asks anew.
  if (raced.index() == 0 && !std::get<0>(raced)) co_return false;
  // A time-out (index 1) and a failed query both store false.
  const bool in_region = raced.index() == 0 && *std::get<0>(raced);
  assets->region.set(in_region);
  // The answer is read back from the store, so the stored value is what is returned.
  co_return *assets->region.get();
}

}  // namespace tolvenmark::map_assets
