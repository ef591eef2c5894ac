// Shared by the map-load benchmarks: the simulated shell with the map commands, a timer, and the
// comparison runs of the command-line tools.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/integration/map_assets/sim_shell.h"
#include "tests/unit/map_assets/temp_dir.h"

namespace tolvenmark::map_assets::bench {

// The best of `rounds` runs of `run`, in seconds; the best run is the least disturbed one.
inline double best_seconds(int rounds, const std::function<bool()>& run) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) {
      std::fprintf(stderr, "a benchmark run failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Runs a shell command with its output discarded; true when it exited with 0.
inline bool shell_command(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string quoted(const std::string& text) { return "'" + text + "'"; }

[[noreturn]] inline void give_up(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// The simulated shell with MapAssets whose hosts are all `origin`, and the window `main` on the
// trainer site, so that load_map_asset takes the whole command road.
class MapLoadBench {
 public:
  explicit MapLoadBench(const std::string& origin) {
    shell::sim::SimOptions options;
    options.resource_dir = root / "resources";
    options.local_data_dir = root / "data";
    auto built = testing::build_map_sim(runtime, options);
    if (!built) give_up(built.error());
    sim = std::move(*built);
    sim->run([](shell::App&, const shell::RunEvent&) {});
    auto created = create_map_assets(*sim, {origin, origin, origin});
    if (!created) give_up(created.error());
    assets = *created;
    sim->manage(assets);
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = "https://site.test/trainer/";
    if (!sim->create_window(std::move(spec))) give_up("the window main cannot be created");
  }

  ~MapLoadBench() {
    runtime.reset();  // tasks may still hold the app
    sim.reset();
  }

  // One load through the page command; true when the page received all of the file's bytes.
  bool load(const Asset& asset, std::chrono::seconds limit) {
    auto outcome = sim->invoke("main", "load_map_asset",
                               testing::load_args(asset, fmt::format("{:08x}-0000-4000-8000-000000000000", ++requests)));
    sim->pump_until([&] { return outcome->state != shell::sim::InvokeOutcome::State::pending; }, limit);
    return outcome->state == shell::sim::InvokeOutcome::State::resolved_bytes && outcome->bytes.size() == asset.byteLength;
  }

  testing::TempDir root;
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>();
  std::unique_ptr<shell::sim::SimApp> sim;
  std::shared_ptr<MapAssets> assets;

 private:
  int requests = 0;
};

}  // namespace tolvenmark::map_assets::bench
