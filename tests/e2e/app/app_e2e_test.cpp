// The real program under a virtual display: it opens on the start page, hands over to the loopback
// fixture trainer site, and its runtime log shows the connection reaching "ready". A second launch
// while it runs hands over and exits 0; the next start empties the log and holds only its own events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "src/runtime_log/runtime_log.h"
#include "tests/support/client_process.h"
#include "tests/support/trainer_site.h"

namespace tolvenmark::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process of the program with its own per-user directories.
test::ClientProcess::Options client(const fs::path& home, std::vector<std::string> arguments = {}) {
  return {.program = TOLVENMARK_BINARY, .home = home, .arguments = std::move(arguments)};
}

class AppE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("tolvenmark-e2e-" + std::to_string(::getpid()));
    test::make_client_home(home);

    ASSERT_TRUE(site.serve_fixture_files());
    ASSERT_TRUE(site.listen()) << "the fixture site cannot listen on " << config::kBuildConfig.site_origin;
  }

  void TearDown() override {
    site.stop_listening();
    EXPECT_FALSE(test::remove_client_home(home)) << home << " cannot be removed";
  }

  fs::path log_file() const { return home / "data" / "com.tolvenmark.desktop" / "logs" / "startup.jsonl"; }

  std::vector<runtime_log::Event> log_events() const {
    std::ifstream in(log_file(), std::ios::binary);
    return runtime_log::read_runtime_log(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }

  bool wait_for_log(const std::function<bool(const std::vector<runtime_log::Event>&)>& done,
                    std::chrono::seconds limit = 60s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(log_events())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static bool has(const std::vector<runtime_log::Event>& events, std::string_view name, std::string_view details = {}) {
    for (const auto& event : events) {
      if (event.event == name && (details.empty() || event.details.find(details) != std::string::npos)) return true;
    }
    return false;
  }

  fs::path home;
  test::TrainerSite site;
};

TEST_F(AppE2e, StartsOnTheStartPageReachesTheSiteAndStaysOneInstance) {
  test::ClientProcess first(client(home));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(wait_for_log([](const auto& seen) { return has(seen, "ready-checked", R"("phase":"ready")"); }))
      << "the connection never reached ready";
  auto events = log_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().event, "startup");
  EXPECT_NE(events.front().details.find(R"("os":"linux")"), std::string::npos);
  EXPECT_TRUE(has(events, "bootstrap-ready"));
  EXPECT_TRUE(has(events, "page-load", R"({"destination":"startup","finished":true})"));
  EXPECT_TRUE(has(events, "connection-started", R"({"generation":2})"));

  test::ClientProcess second(client(home, {"--some", "argument"}));
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait_exit(30s), 0);
  EXPECT_FALSE(first.wait_exit(1s)) << "the first instance ended with the second launch";
  std::size_t startups = 0;
  for (const auto& event : log_events()) startups += event.event == "startup";
  EXPECT_EQ(startups, 1u) << "the second launch wrote to the log";

  first.stop();
  const auto before_next = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  test::ClientProcess next(client(home));
  ASSERT_TRUE(next.started());
  // Until the new start has emptied the file, it still holds the previous run's events.
  ASSERT_TRUE(wait_for_log([&](const auto& seen) {
    return !seen.empty() && seen.front().at_unix_ms >= static_cast<std::uint64_t>(before_next) &&
           has(seen, "window-created");
  }));
  events = log_events();
  EXPECT_EQ(events.front().event, "startup");
  startups = 0;
  for (const auto& event : events) startups += event.event == "startup";
  EXPECT_EQ(startups, 1u);
  for (const auto& event : events) {
    EXPECT_GE(event.at_unix_ms, static_cast<std::uint64_t>(before_next)) << event.event << " is from an earlier run";
  }
}

// Sessions without a runtime directory (su, ssh) keep the guard's socket below the home directory,
// whose path may be longer than a socket's address allows: the second launch is still handed over.
TEST_F(AppE2e, ALongHomeWithoutARuntimeDirectoryStaysOneInstance) {
  fs::remove_all(home);
  home += "-" + std::string(48, 'h');
  fs::create_directories(home);
  auto options = [this](std::vector<std::string> arguments) {
    auto spawned = client(home, std::move(arguments));
    spawned.environment = {"XDG_RUNTIME_DIR="};
    return spawned;
  };
  test::ClientProcess first(options({}));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(wait_for_log([](const auto& seen) { return has(seen, "window-created"); }));
  test::ClientProcess second(options({"again"}));
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait_exit(30s), 0) << "the second launch runs as an instance of its own";
  EXPECT_FALSE(first.wait_exit(1s)) << "the first instance ended with the second launch";
  std::size_t startups = 0;
  for (const auto& event : log_events()) startups += event.event == "startup";
  EXPECT_EQ(startups, 1u) << "the second launch wrote to the log";
}

}  // namespace
}  // namespace tolvenmark::e2e
