// The cost of a long session: the proportional memory of the whole process tree (the program and the
// engine's processes, shared pages counted once) after 1, 10 and 100 loads of one 53 MB map, the
// page keeping only the map it loaded last, as the trainer does when the user switches maps. Our side
// is the client, whose page loads the map through the map load command from the download cache; the
// limit is the bare GTK 3 + WebKitGTK window of bench/startup/bare_window.c whose page fetches the
// same bytes from the same loopback site as many times.
//
// Why the bare window is the limit: it is the same engine with nothing of ours, getting the same
// bytes into the same page by the engine's own fetch, and dropping them the same way; whatever that
// tree gains from the 10th to the 100th load is what the engine itself keeps (its caches, its
// allocator's slack, the garbage collector's timing). A session of the client cannot cost less than
// that, and every byte more that it gains over 90 loads is held by the client's own path (the native
// answer, the bridge scripts, the hand-over into the page) and grows with the session.
//
// The comparison: ours grown from 10 to 100 loads, put on the limit's tree after 10 loads, over the
// limit's tree after 100: (limit@10 + (ours@100 - ours@10)) / limit@100. Measuring our growth on the
// limit's base keeps the client's larger start (its own window and state) from hiding a growth. The
// first 10 loads are left out: both trees take on the engine's warm state then, not the session's cost.
// Goal: at most 1.10.
//
// Each run starts afresh; at each mark the page waits until the collector has taken the buffers it
// let go, then while the tree is measured two seconds after it reported. Prints each side's medians at every mark and,
// last, "ratio: X".
//
//   bench/support/xvfb_run.sh build/bench/bench/long-session/long_session_bench [pairs]
//
// To look for a crash of the client in long sessions rather than measure them, run only the
// client's side, session after session, until one ends before its last mark or the count is done:
//
//   ulimit -c unlimited; bench/support/xvfb_run.sh …/long_session_bench --client-sessions 30
//
// Each session's end is printed (the signal when the client was killed by one), and the run stops
// at the first one that ended early, leaving its core where the kernel's core_pattern puts it.
// BENCH_CLIENT_BINARY names another client to run (a copy of an installation tree, so that a
// rebuild does not change the client under a long run).
#include <fmt/format.h>

#include <array>

#include "bench/support/desktop_runs.h"
#include "platform/crypto/sha256.h"
#include "tests/support/fixture_server.h"

namespace tolvenmark::bench {
namespace {

constexpr std::uint64_t kMapSize = 53'060'580;
constexpr std::array<int, 3> kMarks = {1, 10, 100};

// Loads the map kMarks.back() times one after the other, through the client where the page runs in
// it and by fetch elsewhere, keeping only the last buffer. At each mark it settles, reports ready and waits
// until "/bench/go/<run>/<mark>" exists; the run's number is read at the start.
std::string page_script(const std::string& path, const std::string& sha256) {
  return fmt::format(R"JS(
addEventListener("load", async () => {{
  const asset = {{ path: "{path}", sha256: "{sha256}", byteLength: {size} }};
  const marks = [{marks}];
  const client = window.__TOLVENMARK_MAP_ASSETS__;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Buffers the page let go and the collector has not taken yet: a mark waits for them (for at most
  // 30 s, nudging the collector with small garbage), so that no side is measured with a dropped map
  // of 53 MB still pending.
  let alive = 0;
  const collected = new FinalizationRegistry(() => {{ --alive; }});
  const settle = async () => {{
    for (const until = Date.now() + 30000; alive > 1 && Date.now() < until; await pause(50)) {{
      let garbage = [];
      for (let i = 0; i < 200000; ++i) garbage.push({{ i }});
      garbage = null;
    }}
  }};
  try {{
    const run = await (await fetch("/bench/run", {{ cache: "no-store" }})).text();
    for (let load = 1; load <= marks[marks.length - 1]; ++load) {{
      const buffer = client
        ? await client.load(asset, new AbortController().signal, () => {{}})
        : await (await fetch(asset.path, {{ cache: "no-store" }})).arrayBuffer();
      if (!buffer || buffer.byteLength !== asset.byteLength)
        throw new Error("a map of " + (buffer && buffer.byteLength));
      ++alive;
      collected.register(buffer, load);
      window.__benchMap = buffer;
      if (!marks.includes(load)) continue;
      await settle();
      await fetch("/bench/ready", {{ cache: "no-store" }});
      while ((await fetch(`/bench/go/${{run}}/${{load}}`, {{ cache: "no-store" }})).status !== 200) await pause(100);
    }}
  }} catch (error) {{
    fetch("/bench/failed?why=" + encodeURIComponent(String(error && (error.message || JSON.stringify(error)))));
  }}
}});)JS",
                     fmt::arg("path", path), fmt::arg("sha256", sha256), fmt::arg("size", kMapSize),
                     fmt::arg("marks", fmt::join(kMarks, ",")));
}

using Marks = std::array<double, kMarks.size()>;

// How the last session's program ended before its last mark: its wait status, when it did.
std::optional<int> last_early_end;
// How long the page may take from one mark to the next. A hunt runs several sessions side by side
// on a busy machine, where 90 loads can take longer than a measured session's limit.
int mark_limit_seconds = 600;

// One session: the tree's PSS (MiB) at each mark; nothing when the page failed or stalled.
std::optional<Marks> session(Site& site, const Home& home, std::vector<std::string> argv) {
  static int runs = 0;
  const std::string argv0 = fs::path(argv.front()).filename();
  const std::string run = std::to_string(++runs);
  site.text("/bench/run", run, "text/plain");
  site.reset();
  last_early_end.reset();
  pid_t pid = start_program(std::move(argv), home.environment());
  if (pid <= 0) return std::nullopt;
  // The program may end in a session (a crash): then the session fails, with its exit status.
  auto ended = [pid](int mark) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    last_early_end = status;
    if (WIFSIGNALED(status)) {
      std::fprintf(stderr, "the program (pid %d) was killed by signal %d by mark %d%s\n", pid, WTERMSIG(status),
                   mark, WCOREDUMP(status) ? ", core dumped" : "");
    } else {
      std::fprintf(stderr, "the program (pid %d) ended by mark %d (status %d)\n", pid, mark, status);
    }
    return true;
  };
  Marks pss{};
  bool whole = true;
  for (std::size_t i = 0; i < kMarks.size() && whole; ++i) {
    // Waited for in slices, so that a program that ended meanwhile is seen when it ends.
    std::optional<Clock::time_point> ready;
    for (int waited = 0; waited < mark_limit_seconds && !ready && whole; waited += 5) {
      ready = site.wait_ready(std::chrono::seconds(5), Site::Quiet::yes);
      whole = !ended(kMarks[i]) && !site.failed();
    }
    whole = whole && ready.has_value();
    if (!whole) break;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pss[i] = tree_pss_mib(pid);
    whole = !ended(kMarks[i]);
    site.reset();
    site.text(fmt::format("/bench/go/{}/{}", run, kMarks[i]), "", "text/plain");
  }
  end_tree(pid);
  if (!whole) return std::nullopt;
  std::fprintf(stderr, "%s, run %s: %.1f, %.1f, %.1f MiB\n", argv0.c_str(), run.c_str(), pss[0], pss[1], pss[2]);
  return pss;
}

// Client sessions one after another until one ends early; 0 when all of them reached their last mark.
int hunt_crash(Site& site, const Home& home, int sessions) {
  for (int i = 1; i <= sessions; ++i) {
    const auto started = Clock::now();
    const char* other = std::getenv("BENCH_CLIENT_BINARY");
    auto marks = session(site, home, {other && *other ? other : TOLVENMARK_BINARY});
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!marks) {
      std::printf("session %d of %d did not reach its last mark (%.0f s)%s\n", i, sessions, seconds,
                  last_early_end ? "" : ": the page failed or stalled, the client still ran");
      std::fflush(stdout);
      return 1;
    }
    std::printf("session %d of %d: 100 loads, %.0f s\n", i, sessions, seconds);
    std::fflush(stdout);
  }
  std::printf("%d sessions of 100 loads, none ended early\n", sessions);
  return 0;
}

int run(int argc, char** argv) {
  const bool hunting = argc > 2 && std::string_view(argv[1]) == "--client-sessions";
  const int pairs = hunting ? 0 : pairs_from(argc, argv);
  auto bytes = std::make_shared<const std::string>(test::pattern_bytes(4099, kMapSize));
  const std::string digest = crypto::sha256_hex(*bytes);
  const std::string path = fmt::format("/maps/long-session/{}/long-session.glb", digest);
  auto site = open_trainer_site(page_script(path, digest));
  site->bytes(path, bytes);

  Home client_home("long-client"), bare_home("long-bare");
  // The client's download cache holds the file, as after an earlier download.
  const fs::path cache = client_home.data() / "com.tolvenmark.desktop" / "map-assets-v1" / "objects";
  fs::create_directories(cache);
  {
    std::ofstream out(cache / (digest + ".glb"), std::ios::binary);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  }

  if (hunting) {
    mark_limit_seconds = 1800;
    return hunt_crash(*site, client_home, std::max(1, std::atoi(argv[2])));
  }

  std::vector<Marks> ours, limit;
  auto side = [](std::vector<Marks>& into, auto measure) -> Side {
    return [&into, measure] {
      auto marks = measure();
      if (!marks) return std::optional<double>();
      into.push_back(*marks);
      return std::optional<double>(marks->back());
    };
  };
  alternate(
      pairs, side(ours, [&] { return session(*site, client_home, {TOLVENMARK_BINARY}); }),
      side(limit, [&] { return session(*site, bare_home, {BARE_WINDOW_BINARY, trainer_page_url()}); }));
  // The first run of each side is the unmeasured warm-up.
  ours.erase(ours.begin());
  limit.erase(limit.begin());

  auto medians = [](const std::vector<Marks>& runs, std::size_t mark) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run[mark]);
    return median(values);
  };
  for (std::size_t i = 0; i < kMarks.size(); ++i) {
    std::printf("after %3d loads: client median %.1f MiB, bare window median %.1f MiB\n", kMarks[i],
                medians(ours, i), medians(limit, i));
  }
  // Pair by pair: the limit's tree after 100 loads had it grown as ours did from 10 to 100, and the
  // limit's own tree after 100.
  PairedTimes grown;
  for (std::size_t pair = 0; pair < ours.size(); ++pair) {
    const auto& o = ours[pair];
    const auto& l = limit[pair];
    std::printf("pair %zu: growth 10 to 100: client %+.1f MiB, bare window %+.1f MiB\n", pair + 1, o[2] - o[1],
                l[2] - l[1]);
    grown.ours.push_back(l[1] + (o[2] - o[1]));
    grown.limit.push_back(l[2]);
  }
  report(grown, "bare window after 10 loads plus the client's growth to 100", "bare window after 100 loads",
         "MiB");
  return 0;
}

}  // namespace
}  // namespace tolvenmark::bench

int main(int argc, char** argv) { return tolvenmark::bench::run(argc, argv); }
