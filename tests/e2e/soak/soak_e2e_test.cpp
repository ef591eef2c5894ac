// A session of the real program under a virtual display whose trainer page loads one map again and
// again, keeping only the last copy, as a user switching maps does. The engine's web process must
// not keep what the page let go: every buffer the page dropped is collected, and its memory from the
// 10th load to the last grows no more than in a session of the same program whose page fetches the
// same bytes from the site as many times.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/build_config.h"
#include "platform/crypto/sha256.h"
#include "tests/support/client_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trainer_site.h"
#include "tests/support/fixture_server.h"
#include "tests/support/process_memory.h"

namespace tolvenmark::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMapSize = 3 * 1024 * 1024;
constexpr int kFirstMark = 10;
constexpr int kLoads = 60;
// What the web process may gain from the 10th load to the last beyond the control's gain, in maps:
// the engine's own spread between two sessions (its allocator's slack, its caches), within two maps
// here, with room for a slower machine. A session that keeps every copy gains a map per load, 50 maps.
constexpr double kAllowedMaps = 12;

// How the page gets the map each time.
enum class Way { client_load, page_fetch };

// Loads the map kLoads times and keeps the last buffer. At each mark it waits until the collector has
// taken every buffer it let go (nudging it with garbage of its own, for at most 20 s), so that both
// sessions are measured with no garbage pending, then waits for "/soak/mark" to answer, which it
// does once the test has measured. The mark names how many of the dropped buffers are still alive.
std::string page_script(Way way, const std::string& path, const std::string& sha256) {
  const char* get = way == Way::client_load
                        ? "await window.__TOLVENMARK_MAP_ASSETS__.load(asset, new AbortController().signal, () => {})"
                        : "await (await fetch(asset.path, { cache: 'no-store' })).arrayBuffer()";
  return "addEventListener('load', async () => {\n"
         "  const asset = { path: '" + path + "', sha256: '" + sha256 + "', byteLength: " + std::to_string(kMapSize) +
         " };\n"
         "  let alive = 0;\n"
         "  const collected = new FinalizationRegistry(() => { --alive; });\n"
         "  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));\n"
         "  const settle = async () => {\n"
         "    for (const until = Date.now() + 20000; alive > 1 && Date.now() < until; await pause(50)) {\n"
         "      let garbage = [];\n"
         "      for (let i = 0; i < 200000; ++i) garbage.push({ i });\n"
         "      garbage = null;\n"
         "    }\n"
         "  };\n"
         "  try {\n"
         "    for (let load = 1; load <= " + std::to_string(kLoads) + "; ++load) {\n"
         "      const buffer = " + get + ";\n"
         "      if (!buffer || buffer.byteLength !== asset.byteLength)"
         " throw new Error('a map of ' + (buffer && buffer.byteLength));\n"
         "      ++alive;\n"
         "      collected.register(buffer, load);\n"
         "      window.__soakMap = buffer;\n"
         "      if (load !== " + std::to_string(kFirstMark) + " && load !== " + std::to_string(kLoads) + ") continue;\n"
         "      await settle();\n"
         "      await fetch('/soak/mark?load=' + load + '&alive=' + alive, { cache: 'no-store' });\n"
         "    }\n"
         "  } catch (error) {\n"
         "    fetch('/soak/failed?why='"
         " + encodeURIComponent(String(error && (error.message || JSON.stringify(error)))));\n"
         "  }\n"
         "});\n";
}

// The web process's PSS (MiB) after the first mark and after the last load of one session, and how
// many of the buffers the page got were still alive after the last (the one it holds among them).
struct Session {
  double after_first = 0;
  double after_last = 0;
  int alive = 0;
};

class SoakE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("tolvenmark-soak-" + std::to_string(::getpid()));
    map = std::make_shared<const std::string>(test::pattern_bytes(7, kMapSize));
    sha256 = crypto::sha256_hex(*map);
    map_path = "/maps/soak/" + sha256 + "/soak.glb";
    test::make_client_home(home, *map, sha256);

    serve_site();
    ASSERT_TRUE(site.listen()) << "the fixture site cannot listen on " << config::kBuildConfig.site_origin;
  }

  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      released = kLoads;
    }
    changed.notify_all();
    site.stop_listening();
    EXPECT_FALSE(test::remove_client_home(home)) << home << " cannot be removed";
  }

  void serve_site() {
    site.serve_trainer_page([this] {
      std::lock_guard lock(mutex);
      return script;
    });
    site.Get(map_path, [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content_provider(map->size(), "application/octet-stream",
                               [bytes = map](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes->data() + offset, std::min<std::size_t>(length, 1 << 20));
                               });
    });
    // The page stops here at each mark until the test has measured.
    site.Get("/soak/mark", [this](const httplib::Request& req, httplib::Response& res) {
      const int load = std::atoi(req.get_param_value("load").c_str());
      std::unique_lock lock(mutex);
      reached = load;
      alive = std::atoi(req.get_param_value("alive").c_str());
      changed.notify_all();
      changed.wait_for(lock, 120s, [&] { return released >= load; });
      res.set_content("", "text/plain");
    });
    site.Get("/soak/failed", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        failure = req.get_param_value("why");
      }
      changed.notify_all();
      res.set_content("", "text/plain");
    });
  }

  // Waits until the page has reached `load`; false when it failed or the deadline passed first.
  bool wait_reached(int load) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 180s, [&] { return reached >= load || !failure.empty(); });
    return reached >= load;
  }

  void release(int load) {
    {
      std::lock_guard lock(mutex);
      released = load;
    }
    changed.notify_all();
  }

  // The web process that holds the page: the program's biggest, at the first mark.
  static std::optional<pid_t> page_web_process(pid_t program) {
    std::optional<pid_t> biggest;
    double most = -1;
    for (pid_t pid : test::process_tree(program)) {
      if (!test::process_name(pid).starts_with("WebKitWebProces")) continue;
      auto pss = test::pss_kib(pid);
      if (pss && *pss > most) {
        most = *pss;
        biggest = pid;
      }
    }
    return biggest;
  }

  // One session of the program whose page gets the map `way`.
  std::optional<Session> session(Way way) {
    {
      std::lock_guard lock(mutex);
      script = page_script(way, map_path, sha256);
      reached = released = alive = 0;
      failure.clear();
    }
    test::ClientProcess program({.program = TOLVENMARK_BINARY, .home = home, .output = home / "client.log"});
    if (!program.started()) return std::nullopt;
    // The least of a few readings over three seconds: the engine's collector and allocator give back
    // what the page let go at their own moments, and a reading taken just before would count it.
    auto measure = [](pid_t pid) {
      std::optional<double> least;
      for (int reading = 0; reading < 12; ++reading) {
        std::this_thread::sleep_for(250ms);
        auto pss = test::pss_kib(pid);
        if (!pss) return pss;
        least = least ? std::min(*least, *pss) : *pss;
      }
      return least;
    };
    Session figures;
    if (!wait_reached(kFirstMark)) return std::nullopt;
    auto web = page_web_process(program.pid());
    if (!web) return std::nullopt;
    auto first = measure(*web);
    release(kFirstMark);
    if (!first || !wait_reached(kLoads)) return std::nullopt;
    auto last = measure(*web);
    release(kLoads);
    if (!last) return std::nullopt;
    figures.after_first = *first / 1024;
    figures.after_last = *last / 1024;
    std::lock_guard lock(mutex);
    figures.alive = alive;
    return figures;
  }

  fs::path home;
  std::shared_ptr<const std::string> map;
  std::string sha256, map_path;
  test::TrainerSite site;

  std::mutex mutex;
  std::condition_variable changed;
  std::string script;
  int reached = 0, released = 0, alive = 0;
  std::string failure;
};

TEST_F(SoakE2e, RepeatedMapLoadsGrowTheWebProcessNoMoreThanThePagesOwnFetch) {
  auto control = session(Way::page_fetch);
  ASSERT_TRUE(control) << "the page's own fetches did not finish: " << failure;
  auto loads = session(Way::client_load);
  ASSERT_TRUE(loads) << "the map loads did not finish: " << failure << "\n" << test::read_text(home / "client.log");

  std::printf("web process PSS after %d and %d loads of a %llu-byte map: client %.1f -> %.1f MiB, "
              "page's own fetch %.1f -> %.1f MiB; buffers alive at the end: client %d, page's own fetch %d\n",
              kFirstMark, kLoads, static_cast<unsigned long long>(kMapSize), loads->after_first, loads->after_last,
              control->after_first, control->after_last, loads->alive, control->alive);
  // The page holds one buffer; every other must be collectable, as the fetched ones are.
  EXPECT_LE(loads->alive, control->alive) << "buffers of map loads that the page let go are still reachable";
  const double map_mib = static_cast<double>(kMapSize) / (1024 * 1024);
  EXPECT_LE(loads->after_last - loads->after_first,
            control->after_last - control->after_first + kAllowedMaps * map_mib)
      << "the web process keeps what the page let go of its map loads";
}

}  // namespace
}  // namespace tolvenmark::e2e
