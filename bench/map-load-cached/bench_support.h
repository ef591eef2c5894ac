// Shared by the map-load benchmarks: the simulated shell with the map commands, a timer, and the
// comparison runs of the command-line tools.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/map_assets/sim_shell.h"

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

}  // namespace tolvenmark::map_assets::bench
