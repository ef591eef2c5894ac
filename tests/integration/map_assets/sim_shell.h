// The map commands on the simulated shell, handed to the program's own dispatcher (its command
// table): load_map_asset as a task that answers on its own, cancel_map_asset at once. Every caller
// is admitted, so that the handlers' own checks are reached from the test's pages.
#pragma once

#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "platform/shell/admission.h"
#include "platform/shell/sim/sim_app.h"
#include "src/main/dispatch_command.h"
#include "src/map_assets/load_map_asset.h"
#include "src/map_assets/map_assets.h"

namespace tolvenmark::map_assets::testing {

struct AdmitAll final : shell::CommandGate {
  bool admits(std::string_view, const shell::CommandOrigin&) const override { return true; }
};

struct NoPages final : shell::LocalPageServer {
  shell::ServedPage serve(std::string_view) const override { return {"text/plain", std::nullopt, {}}; }
};

// A simulated shell on `runtime` that hands every page command to the program's dispatcher.
inline Result<std::unique_ptr<shell::sim::SimApp>> build_map_sim(std::shared_ptr<rt::Runtime> runtime,
                                                                 shell::sim::SimOptions options) {
  shell::AppBuilder builder;
  builder.on_command(main::dispatch_command);
  shell::ShellContext context;
  context.product_name = "Tolvenmark";
  context.version = "0.0.0";
  context.identifier = "com.tolvenmark.desktop";
  context.pages = std::make_shared<NoPages>();
  context.gate = std::make_shared<AdmitAll>();
  context.runtime = std::move(runtime);
  return shell::sim::SimApp::build(std::move(builder), std::move(context), std::move(options));
}

// The page's argument object of a load: the asset record, the request id and progress channel 1.
inline std::string load_args(const Asset& asset, std::string_view request_id) {
  return R"({"asset":)" + asset_json(asset) + R"(,"requestId":")" + std::string(request_id) +
         R"(","progress":{"__tolvenmarkChannel":1}})";
}

}  // namespace tolvenmark::map_assets::testing
