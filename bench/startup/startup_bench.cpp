// Compares the client's start, from exec to the trainer page loaded and ready, with the bare
// GTK 3 + WebKitGTK window of bare_window.c loading the same page from the same loopback site.
//
// Why the bare window is the limit: it is what any program showing this page with this engine must
// pay (GTK, the engine's processes, the page's load and first paint), without the client's own
// setup, its start page and the hand-over to the site. "Ready" is the same event on both sides: the
// page's load event followed by one painted frame, reported to the site by a fetch. An animation
// frame's callback runs before that frame is painted, so the report waits for the second one: a
// page reported after the first only would count as ready before anything of it is on screen, and
// the bare window's first paint (the engine's compositor starting up, which the client pays on
// its start page) would fall outside the measure.
//
// The client starts as a release does: its installation holds the release's shipped maps (the
// bench preset bundles all of them), its home holds their preserved copies, so every start reads
// and hashes each of them in the background, and its start-up update check fetches and reads a
// real feed from a loopback https release host whose CA it trusts (bench/support/desktop_runs.h).
// The bare window has none of this to do: whatever of it shows in the client's start is counted
// against the client.
//
// Both sides keep their per-user directories across runs. With "warm" (the default) every measured
// start finds the page cache as the start before it left it, as a start soon after the last one
// does (the maps that this benchmark copied are dropped from the cache first, so that they are
// cached only where the client's own starts leave them). With "cold",
// every file of either side's runs (programs, libraries, the engine's data, homes, shipped maps) is
// dropped from the page cache before each run, as after a reboot, as far as a shared machine allows.
// Prints the medians and, last, "ratio: X" (ours / the bare window's); the goal is at most 1.20
// with a warm cache.
//
//   bench/support/xvfb_run.sh build/bench/bench/startup/startup_bench [pairs] [warm|cold]
//
// BENCH_RUNTIME_LOG=1 prints, after each of the client's starts, its runtime log's events with
// their elapsed milliseconds: where the client's start spends its time.
#include <fmt/format.h>

#include <cstring>

#include "bench/support/desktop_runs.h"

namespace tolvenmark::bench {
namespace {

constexpr const char* kReadyScript =
    R"JS(addEventListener("load", () =>
  requestAnimationFrame(() => requestAnimationFrame(() => fetch("/bench/ready", { cache: "no-store" }))));)JS";

// The client's home holds its runtime log; the bare window writes none.
bool argv0_is_client(const Home& home) {
  return fs::exists(home.data() / "com.tolvenmark.desktop" / "logs" / "startup.jsonl");
}

// One line per event of the start: elapsed ms, window, event, details.
void print_runtime_log(const Home& home, double ready_ms) {
  std::ifstream in(home.data() / "com.tolvenmark.desktop" / "logs" / "startup.jsonl");
  std::fprintf(stderr, "client start, ready at %.0f ms after exec:\n", ready_ms);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("\"elapsedMs\":");
    auto event = line.find("\"event\":");
    if (at == std::string::npos || event == std::string::npos) continue;
    std::fprintf(stderr, "  %6ld  %s\n", std::atol(line.c_str() + at + 12), line.c_str());
  }
}

struct Run {
  Site& site;
  RunFiles& files;
  bool cold;
};

std::optional<double> time_start(Run& run, const Home& home, std::vector<std::string> argv,
                                 const std::vector<std::string>& env = {}) {
  if (run.cold) run.files.drop_from_page_cache();
  run.site.reset();
  const auto started = Clock::now();
  pid_t pid = start_program(std::move(argv), home.environment(env));
  if (pid <= 0) return std::nullopt;
  auto ready = run.site.wait_ready(std::chrono::seconds(60));
  run.files.add_mapped(pid);
  end_tree(pid);
  if (!ready) return std::nullopt;
  const double elapsed = std::chrono::duration<double, std::milli>(*ready - started).count();
  if (std::getenv("BENCH_RUNTIME_LOG") && argv0_is_client(home)) print_runtime_log(home, elapsed);
  return elapsed;
}

int run(int argc, char** argv) {
  const int pairs = pairs_from(argc, argv);
  const bool cold = argc > 2 && std::strcmp(argv[2], "cold") == 0;
  auto site = open_trainer_site(kReadyScript);
  Home client_home("client"), bare_home("bare");
  ReleaseHost release(client_home.root() / "release-host");
  const auto preserved = preserve_shipped_maps(client_home.data());
  RunFiles files;
  files.add_below(client_home.root());
  files.add_below(bare_home.root());
  files.add_below(shipped_maps_dir().parent_path());
  Run runs{*site, files, cold};
  auto times = alternate(
      pairs, [&] { return time_start(runs, client_home, {TOLVENMARK_BINARY}, {release.trust()}); },
      [&] { return time_start(runs, bare_home, {BARE_WINDOW_BINARY, trainer_page_url()}); });
  fmt::print("client's release resources: {} shipped maps of {:.0f} MB in all, preserved; update feed fetched {} times "
             "in {} starts\n",
             std::distance(fs::directory_iterator(shipped_maps_dir()), fs::directory_iterator()), preserved / 1e6,
             release.feed_requests(), pairs + 1);
  fmt::print("page cache: {}\n", cold ? "cold (each run's files dropped before it)" : "warm");
  // What the client's checks of its maps leave in the page cache after the last start.
  fmt::print(
      "page cache held by the shipped maps and their preserved copies after the runs: {:.0f} MB\n",
      cached_mb(shipped_maps_dir()) + cached_mb(client_home.data() / "com.tolvenmark.desktop" / "map-assets-v1"));
  report(times, "client: exec to the trainer page ready", "bare window: exec to the same page ready");
  return 0;
}

}  // namespace
}  // namespace tolvenmark::bench

int main(int argc, char** argv) { return tolvenmark::bench::run(argc, argv); }
