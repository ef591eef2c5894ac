// What a site stores in the installed client, as a new user meets it: the package installed the way
// the README says (into ~/.local of a fresh home whose per-user directories are where a desktop
// session has them), the client started from its launcher, and a trainer page that counts its visits
// in local storage, in a cookie that expires in a year and in IndexedDB. Every count goes on from the
// last start: across two starts, across a SIGTERM, and when what the engine kept for earlier
// versions in folders named after the program is taken over; nothing is kept in such a folder any
// more. An installation of the older in-place layout taken over leaves the user's own files in its
// resource directory, and the directory with them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_process.h"
#include "tests/support/process_spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trainer_site.h"
#include "tests/e2e/install/site_visits.h"

namespace tolvenmark::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `argv` (argv[0] a path) with this process's environment and `changed` entries, its output
// appended to `log`: whether it ended with 0.
bool run(std::vector<std::string> argv, const fs::path& log, const std::vector<std::string>& changed = {}) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  for (const auto& entry : changed) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(entry.substr(0, entry.find('=') + 1)); });
    env.push_back(entry);
  }
  const pid_t pid = test::spawn_program(std::move(argv), std::move(env), log);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The package as the build's package target makes it, with the installer header `header` when one
// is given: its path, or nothing.
fs::path make_package(const fs::path& into, const std::string& header, const fs::path& log) {
  const auto config = fs::path(TOLVENMARK_BUILD_DIR) / "CPackConfig.cmake";
  std::vector<std::string> command{TOLVENMARK_CPACK, "--config", config.string(), "-B", into.string()};
  if (!header.empty()) command.insert(command.end(), {"-D", "CPACK_STGZ_HEADER_FILE=" + header});
  if (!run(std::move(command), log)) return {};
  for (const auto& entry : fs::directory_iterator(into)) {
    if (entry.path().extension() == ".sh") return entry.path();
  }
  return {};
}

// Whether a process holds a file below `top` open: the engine's processes of a client that has
// ended write what they hold to disk before they end too.
bool files_held_below(const fs::path& top) {
  const auto below = top.string() + "/";
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
      if (fs::read_symlink(fd.path(), error).string().starts_with(below)) return true;
    }
  }
  return false;
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class SiteData : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    packages = std::make_unique<test::TempDir>("tolvenmark-site-data-packages-");
    const auto log = packages->path() / "packages.log";
    package = make_package(packages->path() / "n", {}, log);
    in_place = make_package(packages->path() / "in-place", TOLVENMARK_IN_PLACE_HEADER, log);
  }
  static void TearDownTestSuite() { packages.reset(); }

  void SetUp() override {
    ASSERT_FALSE(package.empty() || in_place.empty()) << test::read_text(packages->path() / "packages.log");
    fs::create_directories(home() / "run");
    fs::permissions(home() / "run", fs::perms::owner_all);
    site.Get("/trainer/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>trainer</title></head>"
                           "<body><div id=\"app\"></div>" + std::string(test::kCountingScript) + "</body></html>",
                           "text/html; charset=utf-8");
    });
    site.Get("/visits", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_content("", "text/plain");
      if (test::parent_of_connection(request.remote_port) != running.load()) return;  // another client's
      std::lock_guard lock(mutex);
      visits.push_back(test::Visits::of(request));
    });
    ASSERT_TRUE(site.listen()) << "the trainer site cannot listen on " << config::kBuildConfig.site_origin;
    ASSERT_EQ(test::listeners_on_site_port(), 1) << "another server listens on the trainer site's port too";
  }

  void TearDown() override {
    client.reset();
    site.stop_listening();
    if (HasFailure()) std::fprintf(stderr, "--- steps and client ---\n%s\n", test::read_text(log()).c_str());
  }

  fs::path home() const { return top.path() / "home"; }
  fs::path log() const { return top.path() / "steps.log"; }
  fs::path data_home() const { return home() / ".local" / "share"; }
  fs::path cache_home() const { return home() / ".cache"; }
  fs::path launcher() const { return home() / ".local" / "bin" / "tolvenmark"; }
  // Where the engine kept a site's data for earlier versions: folders named after the program.
  fs::path earlier_data() const { return data_home() / "tolvenmark"; }
  fs::path earlier_cache() const { return cache_home() / "tolvenmark"; }
  fs::path engine_data() const { return data_home() / "com.tolvenmark.desktop" / "webview"; }
  fs::path engine_cache() const { return cache_home() / "com.tolvenmark.desktop" / "webview"; }

  // The package run as the README says: no prefix, so into ~/.local.
  bool install(const fs::path& file) const {
    return run({"/bin/sh", file.string()}, log(), {"HOME=" + home().string()});
  }

  std::size_t visits_so_far() {
    std::lock_guard lock(mutex);
    return visits.size();
  }
  // The trainer page's report after the first `before`, from the client that runs.
  std::optional<test::Visits> visit_after(std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (visits.size() > before) return visits[before];
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Starts the installed client and waits for the trainer page's first report of this start.
  std::optional<test::Visits> start() {
    const auto before = visits_so_far();
    client.emplace(test::ClientProcess::Options{
        .program = launcher(),
        .home = home(),
        .environment = {"XDG_DATA_HOME=" + data_home().string(), "XDG_CACHE_HOME=" + cache_home().string(),
                        "XDG_CONFIG_HOME=" + (home() / ".config").string()},
        .output = log(),
    });
    if (!client->started()) return std::nullopt;
    running = client->pid();
    return visit_after(before);
  }

  // The client's visible windows with a title, by their X ids; the main window first.
  std::vector<std::string> windows() const {
    std::vector<std::string> ids;
    const auto pid = std::to_string(client->pid());
    for (const auto* title : {"'^Tolvenmark$'", "."}) {
      const auto search = "timeout 30 xdotool search --sync --onlyvisible --pid " + pid + " --name " + title;
      if (FILE* found = ::popen(search.c_str(), "r")) {
        char line[64] = {};
        while (std::fgets(line, sizeof line, found)) {
          std::string id(line, std::strcspn(line, "\n"));
          if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
        }
        ::pclose(found);
      }
    }
    return ids;
  }
  // Focuses the window and presses the keys. The keys go to the focus, not to the window.
  bool press_in(const std::string& window, std::vector<std::string> keys) const {
    const auto xdotool = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.begin(), {"/usr/bin/timeout", "20", "xdotool"});
      return run(std::move(arguments), log());
    };
    keys.insert(keys.begin(), {"sleep", "0.3", "key", "--delay", "200"});
    return xdotool({"windowfocus", "--sync", window}) && xdotool(std::move(keys));
  }
  // Chooses an item of the client's first menu on its main window, each one Down further:
  // 连接帮助, 用临时设置重启, 导出诊断信息, 退出 Tolvenmark.
  bool choose_from_first_menu(int downs) const {
    const auto found = windows();
    std::vector<std::string> keys{"F10"};
    for (int i = 0; i < downs; ++i) keys.emplace_back("Down");
    keys.emplace_back("Return");
    return !found.empty() && press_in(found.front(), std::move(keys));
  }

  // Ends the client as a user does, with "退出 Tolvenmark" from its first menu, and waits for it.
  bool quit() { return choose_from_first_menu(4) && client->wait_exit(60s) == 0 && engine_ended(); }

  // The engine's processes of the client have ended.
  bool engine_ended() const {
    return eventually([&] { return !files_held_below(home()); });
  }

  // Ends the client as a session's end or `kill` does.
  bool terminate() {
    ::kill(client->pid(), SIGTERM);
    return client->wait_exit(60s).has_value() && engine_ended();
  }

  // Puts the ordinary profile's engine folders where earlier versions had them, as they had them:
  // without a cookie store.
  void as_earlier_versions_kept_it() const {
    for (const auto& [now, earlier] :
         {std::pair{engine_data(), earlier_data()}, std::pair{engine_cache(), earlier_cache()}}) {
      fs::create_directories(earlier);
      for (const auto& entry : fs::directory_iterator(now)) {
        if (!entry.path().filename().string().starts_with("cookies.sqlite"))
          fs::rename(entry.path(), earlier / entry.path().filename());
      }
      fs::remove_all(now);
    }
  }

  static inline std::unique_ptr<test::TempDir> packages;
  static inline fs::path package, in_place;
  test::TempDir top{"tolvenmark-site-data-"};
  test::TrainerSite site;
  std::mutex mutex;
  std::vector<test::Visits> visits;
  std::optional<test::ClientProcess> client;
  std::atomic<pid_t> running{0};
};

TEST_F(SiteData, TwoStartsOfTheInstalledClientKeepWhatTheSiteStored) {
  ASSERT_TRUE(install(package)) << test::read_text(log());
  const auto first = start();
  ASSERT_EQ(first, (test::Visits{1, 1, 1}));
  ASSERT_TRUE(quit()) << "the client did not end from its menu";
  EXPECT_EQ(start(), (test::Visits{2, 2, 2})) << "what the site stored was lost at the start";
  EXPECT_TRUE(fs::is_regular_file(engine_data() / "cookies.sqlite"));
  EXPECT_TRUE(fs::is_directory(engine_cache()));
  EXPECT_FALSE(fs::exists(earlier_data())) << "the engine keeps data in a folder named after the program";
  EXPECT_FALSE(fs::exists(earlier_cache())) << "the engine keeps a cache in a folder named after the program";
}

TEST_F(SiteData, ASigtermKeepsWhatTheSiteStored) {
  ASSERT_TRUE(install(package)) << test::read_text(log());
  ASSERT_EQ(start(), (test::Visits{1, 1, 1}));
  ASSERT_TRUE(terminate()) << "the client did not end on SIGTERM";
  EXPECT_EQ(start(), (test::Visits{2, 2, 2})) << "what the site stored was lost with the SIGTERM";
}

// What the engine kept for an earlier version comes along on the first start, and the user's own
// file in the old folder stays where it is.
TEST_F(SiteData, WhatTheEngineKeptForEarlierVersionsIsMovedOnTheFirstStart) {
  ASSERT_TRUE(install(package)) << test::read_text(log());
  ASSERT_EQ(start(), (test::Visits{1, 1, 1}));
  ASSERT_TRUE(quit());
  as_earlier_versions_kept_it();
  test::write_text(earlier_data() / "notes.txt", "the user's");
  ASSERT_TRUE(fs::exists(earlier_data() / "localstorage") && fs::exists(earlier_cache() / "WebKitCache"));

  // Earlier versions kept no cookies: that count starts again.
  EXPECT_EQ(start(), (test::Visits{2, 1, 2})) << "what the engine kept before was not taken over";
  EXPECT_FALSE(fs::exists(earlier_data() / "localstorage"));
  EXPECT_FALSE(fs::exists(earlier_cache() / "WebKitCache"));
  EXPECT_TRUE(fs::exists(engine_cache() / "WebKitCache"));
  EXPECT_EQ(test::read_text(earlier_data() / "notes.txt"), "the user's");
  ASSERT_TRUE(quit());
  EXPECT_EQ(start(), (test::Visits{3, 2, 3}));
}

// "用临时设置重启": the restarted client shows the site an empty profile whose cookie store is in
// its own directory, and the start after it finds what the site stored in the ordinary one.
TEST_F(SiteData, ATemporaryProfileKeepsItsOwnAndLeavesTheOrdinaryOneAsItWas) {
  // The restarted client is the child of the one that ends; it is adopted here to be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_TRUE(install(package)) << test::read_text(log());
  ASSERT_EQ(start(), (test::Visits{1, 1, 1}));
  const auto before = visits_so_far();
  ASSERT_TRUE(choose_from_first_menu(2)) << "用临时设置重启 cannot be chosen";
  std::vector<std::string> found;
  ASSERT_TRUE(eventually([&] { return (found = windows()).size() == 2; })) << "the restart's confirmation did not show";
  ASSERT_TRUE(press_in(found.back(), {"Return"}));
  ASSERT_EQ(client->wait_exit(60s), 0);
  std::optional<pid_t> restarted;
  ASSERT_TRUE(eventually([&] { return (restarted = test::child_running(fs::canonical(launcher()))).has_value(); }))
      << "the client was not started again";
  client.emplace(*restarted);
  running = *restarted;

  EXPECT_EQ(visit_after(before), (test::Visits{1, 1, 1})) << "the temporary profile was not empty";
  std::vector<fs::path> stores;
  for (const auto& profile : fs::directory_iterator(data_home() / "com.tolvenmark.desktop" / "support-profiles")) {
    if (fs::is_regular_file(profile.path() / "cookies.sqlite")) stores.push_back(profile.path());
  }
  EXPECT_EQ(stores.size(), 1u) << "the temporary profile keeps no cookie store of its own";
  ASSERT_TRUE(quit());
  EXPECT_EQ(start(), (test::Visits{2, 2, 2})) << "the ordinary profile lost what the site stored";
}

// The first start after an installation in place was taken over removes what that installer wrote;
// the user's own directory there, with the files in it, stays.
TEST_F(SiteData, TakingOverAnInstallationInPlaceLeavesTheUsersOwnFilesInItsDirectory) {
  ASSERT_TRUE(install(in_place)) << test::read_text(log());
  const auto resources = data_home() / "tolvenmark";
  ASSERT_TRUE(fs::exists(resources / "map-assets" / "manifest.json") && fs::exists(resources / "installed-files"));
  test::write_text(resources / "notes" / "mine.txt", "the user's");
  ASSERT_TRUE(install(package)) << test::read_text(log());
  ASSERT_TRUE(fs::is_symlink(launcher()));

  ASSERT_EQ(start(), (test::Visits{1, 1, 1}));
  ASSERT_TRUE(quit());
  // Gone by the time the first start has shown its page: the in-place layout's files.
  EXPECT_FALSE(fs::exists(resources / "map-assets"));
  EXPECT_FALSE(fs::exists(resources / "installed-files"));
  EXPECT_FALSE(fs::exists(home() / ".local" / "lib" / "tolvenmark" / "web-process"));
  EXPECT_EQ(test::read_text(resources / "notes" / "mine.txt"), "the user's");
  EXPECT_EQ(test::names_in(resources), std::vector<std::string>{"notes"});
  EXPECT_EQ(start(), (test::Visits{2, 2, 2}));
}

}  // namespace
}  // namespace tolvenmark::e2e
