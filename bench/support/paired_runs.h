// Shared by the whole-run comparisons: the two sides of a comparison run alternately, pair after
// pair, so that both see the same machine (other builds and tests load it unevenly), and the
// report gives each side's median and, on its last line, "ratio: X" (our median over the limit's).
//
//   auto times = bench::alternate(pairs, [&] { return time_ours(); }, [&] { return time_limit(); });
//   bench::report(times, "load_map_asset from the cache", "read and SHA-256 in one process");
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvenmark::bench {

// At least this many pairs, so that the medians mean something.
inline constexpr int kMinPairs = 7;

struct PairedTimes {
  std::vector<double> ours;   // milliseconds (or another unit, the same for both)
  std::vector<double> limit;
};

// A side's measurement of one run; nothing when the run failed, which ends the benchmark.
using Side = std::function<std::optional<double>()>;

[[noreturn]] inline void give_up(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

inline int pairs_from(int argc, char** argv, int fallback = 9) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : fallback;
  return std::max(pairs, kMinPairs);
}

// Milliseconds taken by `run`; nothing when it reports failure.
inline std::optional<double> timed(const std::function<bool()>& run) {
  const auto start = std::chrono::steady_clock::now();
  if (!run()) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One unmeasured run of each side first (caches, connections, binaries), then `pairs` pairs, the
// side that goes first alternating from pair to pair.
inline PairedTimes alternate(int pairs, const Side& ours, const Side& limit) {
  auto take = [](const Side& side, const char* which) {
    auto value = side();
    if (!value) give_up(std::string("a run of ") + which + " failed");
    return *value;
  };
  take(ours, "our side");
  take(limit, "the limit");
  PairedTimes times;
  for (int pair = 0; pair < pairs; ++pair) {
    if (pair % 2 == 0) {
      times.ours.push_back(take(ours, "our side"));
      times.limit.push_back(take(limit, "the limit"));
    } else {
      times.limit.push_back(take(limit, "the limit"));
      times.ours.push_back(take(ours, "our side"));
    }
  }
  return times;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double ratio(const PairedTimes& times) {
  const double limit = median(times.limit);
  return limit > 0 ? median(times.ours) / limit : 0;
}

// Prints both medians, the spread, and "ratio: X" as the last line.
inline void report(const PairedTimes& times, const std::string& ours, const std::string& limit,
                   const char* unit = "ms") {
  auto line = [unit](const std::string& name, const std::vector<double>& values) {
    std::printf("%s: median %.1f %s (min %.1f, max %.1f, %zu runs)\n", name.c_str(), median(values), unit,
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                values.size());
  };
  line(ours, times.ours);
  line(limit, times.limit);
  std::vector<double> pair_ratios;
  for (std::size_t i = 0; i < times.ours.size(); ++i) pair_ratios.push_back(times.ours[i] / times.limit[i]);
  std::printf("median of the pairs' ratios: %.3f\n", median(pair_ratios));
  std::printf("ratio: %.3f\n", ratio(times));
  std::fflush(stdout);
}

// Each side's median CPU time per run (user and system, milliseconds) and their ratio.
inline void report_cpu(const std::vector<double>& ours, const std::vector<double>& limit) {
  const double limit_median = median(limit);
  std::printf("CPU per run: ours median %.1f ms (min %.1f, max %.1f), the limit's %.1f ms (min %.1f, max %.1f); "
              "CPU ratio: %.3f\n",
              median(ours), *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()),
              limit_median, *std::min_element(limit.begin(), limit.end()),
              *std::max_element(limit.begin(), limit.end()), limit_median > 0 ? median(ours) / limit_median : 0);
}

}  // namespace tolvenmark::bench
