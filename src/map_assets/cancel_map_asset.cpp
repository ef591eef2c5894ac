#include "src/map_assets/cancel_map_asset.h"

#include "src/map_assets/map_assets.h"

namespace tolvenmark::map_assets {

void cancel_map_asset(MapAssets& assets, std::string_view request_id) {
  std::lock_guard guard(assets.requests.lock);
  if (auto found = assets.requests.table.find(request_id); found != assets.requests.table.end()) found->second.set(true);
}

void cancel_map_asset(shell::App& app, shell::CommandCall& call) {
  auto assets = app.state<MapAssets>();
  auto request_id = call.args.text("requestId");
  if (!request_id) {
    call.answer.reject_text(request_id.error());
    return;
  }
  if (assets) cancel_map_asset(*assets, *request_id);
  call.answer.resolve_json("null");
}

void cancel_active_map_loads(MapAssets& assets) {
  std::lock_guard guard(assets.requests.lock);
  for (auto& [id, setter] : assets.requests.table) setter.set(true);
}

void cancel_active_map_loads(shell::App& app) {
  if (auto assets = app.state<MapAssets>()) cancel_active_map_loads(*assets);
}

}  // namespace tolvenmark::map_assets
