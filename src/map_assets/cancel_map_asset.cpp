/*
 * Fires cancel signals held in the shared request table, for one request id or for all of them,
 * always under the table's lock; the loads remove their own entries.
 */
#include "src/map_assets/cancel_map_asset.h"

#include "src/map_assets/map_assets.h"

namespace tolvenmark::map_assets {

void cancel_map_asset(MapAssets& assets, std::string_view request_id) {
  std::lock_guard guard(assets.requests.lock);
  // An unknown id is not an error: nothing is signalled and the command still resolves null.
  if (auto found = assets.requests.table.find(request_id); found != assets.requests.table.end())
    found->second.set(true);
}

Result<std::string> decode_cancel_args(const shell::CommandArgs& args) { return args.text("requestId"); }

shell::CommandResult cancel_map_asset_command(shell::App& app, const shell::CommandCaller& /*caller*/,
                                              std::string request_id) {
  if (auto assets = app.state<MapAssets>()) cancel_map_asset(*assets, request_id);
  return std::string(shell::kJsonNull);
}

void cancel_active_map_loads(MapAssets& assets) {
  std::lock_guard guard(assets.requests.lock);
  // Only sets each signal and erases nothing, so the loop never invalidates its own iterators.
  for (auto& [id, setter] : assets.requests.table) setter.set(true);
}

void cancel_active_map_loads(shell::App& app) {
  if (auto assets = app.state<MapAssets>()) cancel_active_map_loads(*assets);
}

}  // namespace tolvenmark::map_assets
