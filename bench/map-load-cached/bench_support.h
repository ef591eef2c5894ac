// Shared by the map-load benchmarks: the simulated shell with the map commands and a window main
// on the trainer site.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/support/paired_runs.h"
#include "src/windows/window_labels.h"
#include "tests/integration/map_assets/sim_shell.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark::bench {

// The simulated shell with MapAssets whose hosts are all `origin`, and the window `main` on the
// trainer site, so that load_map_asset takes the whole command road.
class MapLoadBench {
 public:
  explicit MapLoadBench(const std::string& origin) {
    shell::sim::SimOptions options;
    options.resource_dir = root / "resources";
    options.local_data_dir = root / "data";
    auto built = map_assets::testing::build_map_sim(runtime, options);
    if (!built) give_up(built.error());
    sim = std::move(*built);
    sim->run([](shell::App&, const shell::RunEvent&) {});
    auto created = map_assets::create_map_assets(*sim, {origin, origin, origin});
    if (!created) give_up(created.error());
    assets = *created;
    sim->manage(assets);
    shell::WindowSpec spec;
    spec.label = windows::kMainWindow;
    spec.url = "https://site.test/trainer/";
    if (!sim->create_window(std::move(spec))) give_up("the window main cannot be created");
  }

  ~MapLoadBench() {
    runtime.reset();  // tasks may still hold the app
    sim.reset();
  }

  // One load through the page command; true when the page received all of the file's bytes. The
  // page keeps what it received until let_go(), which a benchmark calls outside its timing: a page
  // holds its map, and the memory file's pages are freed only when it drops it.
  bool load(const map_assets::Asset& asset, std::chrono::seconds limit) {
    held_ = sim->invoke(
        windows::kMainWindow, "load_map_asset",
        map_assets::testing::load_args(asset, fmt::format("{:08x}-0000-4000-8000-000000000000", ++requests)));
    const auto& outcome = held_;
    sim->pump_until([&] { return outcome->state != shell::sim::InvokeOutcome::State::pending; }, limit);
    return outcome->state == shell::sim::InvokeOutcome::State::resolved_bytes &&
           outcome->bytes.size() == asset.byteLength;
  }
  void let_go() { held_.reset(); }

  test::TempDir root;
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>();
  std::unique_ptr<shell::sim::SimApp> sim;
  std::shared_ptr<map_assets::MapAssets> assets;

 private:
  int requests = 0;
  std::shared_ptr<const shell::sim::InvokeOutcome> held_;
};

}  // namespace tolvenmark::bench
