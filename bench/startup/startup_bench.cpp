// Compares the client's start, from exec to the trainer page loaded and ready, with the bare
// GTK 3 + WebKitGTK window of bare_window.c loading the same page from the same loopback site.
// The bare window is the limit: it is what any program showing this page with this engine must
// pay (GTK, the engine's processes, the page's load and first paint), without the client's own
// setup, its start page and the hand-over to the site. "Ready" is the same event on both sides: the
// page's load event followed by one painted frame, reported to the site by a fetch. An animation
// frame's callback runs before that frame is painted, so the report waits for the second one: a
// page reported after the first only would count as ready before anything of it is on screen, and
// the bare window's first paint (the engine's compositor starting up, which the client pays on
// its start page) would fall outside the measure.
// Both sides keep their per-user directories across runs, so every measured start is a warm one.
// Prints the medians and, last, "ratio: X" (ours / the bare window's); the goal is at most 1.25.
//
//   bench/support/xvfb_run.sh build/bench/bench/startup/startup_bench [pairs]
#include <fmt/format.h>

#include "bench/support/desktop_runs.h"

namespace tolvenmark::bench {
namespace {

constexpr const char* kReadyScript =
    R"JS(addEventListener("load", () => requestAnimationFrame(() => requestAnimationFrame(() => fetch("/bench/ready", { cache: "no-store" }))));)JS";

std::optional<double> time_start(Site& site, const Home& home, std::vector<std::string> argv) {
  site.reset();
  const auto started = Clock::now();
  pid_t pid = start_program(std::move(argv), home.environment());
  if (pid <= 0) return std::nullopt;
  auto ready = site.wait_ready(std::chrono::seconds(60));
  end_tree(pid);
  if (!ready) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*ready - started).count();
}

int run(int argc, char** argv) {
  const int pairs = pairs_from(argc, argv);
  auto site = open_trainer_site(kReadyScript);
  Home client_home("client"), bare_home("bare");
  auto times = alternate(
      pairs, [&] { return time_start(*site, client_home, {TOLVENMARK_BINARY}); },
      [&] { return time_start(*site, bare_home, {BARE_WINDOW_BINARY, trainer_page_url()}); });
  report(times, "client: exec to the trainer page ready", "bare window: exec to the same page ready");
  return 0;
}

}  // namespace
}  // namespace tolvenmark::bench

int main(int argc, char** argv) { return tolvenmark::bench::run(argc, argv); }
