// The roads that end the real program under a virtual display, as a user meets them: a setup that
// fails (no home directory to keep the data in), the main window closed from the menu, a restart
// the user asks for, a second launch handed over to the instance that runs, and the desktop's
// requests to end (a logout or `kill`, a closed terminal, Ctrl-C). Each ends with its
// code, stores the window placements once, and gives up the single-instance guard itself: its
// socket file goes with the release, while an end without it (the kernel closing the descriptors)
// leaves the file behind. The next launch then becomes the running instance, or is handed to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "src/runtime_log/runtime_log.h"
#include "tests/support/client_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trainer_site.h"

namespace tolvenmark::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "com.tolvenmark.desktop";
constexpr const char* kPlacementFile = ".window-state.json";
// A user the password database does not know, for a session without a home directory.
constexpr uid_t kUnknownUser = 4711;

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Counts the files renamed into a directory under a name: each save of the placements is one
// temporary file renamed onto the store's file.
class RenamesInto {
 public:
  explicit RenamesInto(const fs::path& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The kernel merges an event into an identical one queued just before it: the creation of each
    // save's temporary file, watched too, keeps two renames apart.
    if (fd_ >= 0) ::inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  RenamesInto(const RenamesInto&) = delete;
  RenamesInto& operator=(const RenamesInto&) = delete;
  ~RenamesInto() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The renames onto `name` so far; the kernel queues each as the rename happens, so once the
  // process that renamed has ended, all of its renames are here.
  std::size_t onto(std::string_view name) {
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0) names_.emplace_back(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), name));
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

class ExitE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("tolvenmark-exit-e2e-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(run_dir());
    fs::permissions(run_dir(), fs::perms::owner_all);
    fs::create_directories(config_dir());
    ASSERT_TRUE(site.serve_fixture_files());
    ASSERT_TRUE(site.listen()) << "the fixture site cannot listen on " << config::kBuildConfig.site_origin;
  }

  void TearDown() override {
    running.reset();
    site.stop_listening();
    EXPECT_FALSE(test::remove_client_home(home)) << home << " cannot be removed";
  }

  fs::path run_dir() const { return home / "run"; }
  fs::path config_dir() const { return home / "config" / kIdentifier; }
  fs::path guard_socket() const { return run_dir() / (std::string(kIdentifier) + ".sock"); }
  fs::path output() const { return home / "output.txt"; }
  fs::path log_file() const { return home / "data" / kIdentifier / "logs" / "startup.jsonl"; }

  test::ClientProcess::Options client(std::vector<std::string> arguments = {}) const {
    return {.program = TOLVENMARK_BINARY, .home = home, .arguments = std::move(arguments), .output = output()};
  }

  std::vector<runtime_log::Event> log_events() const { return runtime_log::read_runtime_log(test::read_text(log_file())); }

  static bool has(const std::vector<runtime_log::Event>& events, std::string_view name, std::string_view details = {}) {
    return std::ranges::any_of(events, [&](const auto& event) {
      return event.event == name && (details.empty() || event.details.find(details) != std::string::npos);
    });
  }

  // The log is written line by line as things happen; it is read until it holds what is awaited.
  bool wait_for_log(std::string_view name, std::string_view details = {}) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (has(log_events(), name, details)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  int xdotool(const std::string& commands) const {
    const auto command = "timeout 20 xdotool " + commands + " >>'" + (home / "xdotool.txt").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The visible windows of `pid` that have a title, by their X ids.
  static std::vector<std::string> titled_windows(pid_t pid) {
    std::vector<std::string> ids;
    const auto command = "xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name . 2>/dev/null";
    if (FILE* listing = ::popen(command.c_str(), "r")) {
      char line[64];
      while (std::fgets(line, sizeof line, listing)) ids.emplace_back(line, std::strcspn(line, "\n"));
      ::pclose(listing);
    }
    return ids;
  }

  // The main window of `pid`, once it is on the screen.
  std::optional<std::string> main_window(pid_t pid) const {
    if (xdotool("search --sync --onlyvisible --pid " + std::to_string(pid) + " --name '^Tolvenmark$'") != 0) return {};
    auto ids = titled_windows(pid);
    if (ids.size() != 1) return {};
    return ids.front();
  }

  // Focuses the window and presses the keys. The keys go to the focus, not to the window: a key
  // that closes it leaves nothing to send the next event to.
  bool press_in(const std::string& window, const std::string& keys) const {
    return xdotool("windowfocus --sync " + window) == 0 && xdotool("sleep 0.3 key --delay 200 " + keys) == 0;
  }

  // The program's first menu, opened from the keyboard on its main window; each Down moves to the
  // next item: 连接帮助, 用临时设置重启, 导出诊断信息, 退出 Tolvenmark.
  bool choose_from_first_menu(const std::string& main, int downs) const {
    std::string keys = "F10";
    for (int i = 0; i < downs; ++i) keys += " Down";
    return press_in(main, keys + " Return");
  }

  // Confirms the dialog that the program of `pid` opened over its main window. Xdotool's title
  // patterns do not match the dialog's Chinese title reliably: it is the other titled window.
  bool confirm_dialog(pid_t pid, const std::string& main) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& id : titled_windows(pid)) {
        if (id != main) return press_in(id, "Return");
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Starts the program and waits for its main window on the screen.
  void start_running_instance() {
    running.emplace(client());
    ASSERT_TRUE(running->started());
    ASSERT_TRUE(wait_for_log("window-created")) << test::read_text(output());
    const auto window = main_window(running->pid());
    ASSERT_TRUE(window) << "the main window is not on the screen";
    running_window = *window;
  }

  // A later launch: handed over to the running instance, it ends with 0, and the instance records
  // it with the number of its arguments (the program's name among them).
  void expect_handed_over(std::vector<std::string> arguments) const {
    const auto recorded = R"({"arguments":)" + std::to_string(arguments.size() + 1) + "}";
    test::ClientProcess later(client(std::move(arguments)));
    ASSERT_TRUE(later.started());
    EXPECT_EQ(later.wait_exit(30s), 0) << "the later launch ran as an instance of its own";
    EXPECT_TRUE(wait_for_log("second-launch", recorded)) << "the running instance did not get the launch";
  }

  fs::path home;
  test::TrainerSite site;
  std::optional<test::ClientProcess> running;
  std::string running_window;
};

// A setup that fails ends the process with code 1 and says why; the guard it held is given up, so
// the next launch becomes the running instance and runs the setup itself instead of being handed
// to a process that is going away.
TEST_F(ExitE2e, AFailedSetupEndsWithItsReasonAndLeavesTheInstanceToTheNextLaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "a session of a user without a home directory needs root to start";
  // The display's key, for a user who cannot read the test's own.
  std::vector<std::string> environment{"HOME=", "XDG_DATA_HOME="};
  if (const char* key = std::getenv("XAUTHORITY")) {
    fs::copy_file(key, home / "xauthority");
    environment.push_back("XAUTHORITY=" + (home / "xauthority").string());
  }
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUnknownUser, kUnknownUser), 0);
  }
  ASSERT_EQ(::chown(home.c_str(), kUnknownUser, kUnknownUser), 0);
  const std::string user = std::to_string(kUnknownUser);
  auto options = client({"--reuid", user, "--regid", user, "--clear-groups", TOLVENMARK_BINARY});
  options.program = "/usr/bin/setpriv";
  options.environment = environment;

  RenamesInto placements(config_dir());
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    test::ClientProcess failing(options);
    ASSERT_TRUE(failing.started());
    // Handed over, the launch would end with 0 before any setup.
    EXPECT_EQ(failing.wait_exit(60s), 1) << test::read_text(output());
    EXPECT_EQ(occurrences(test::read_text(output()), "Failed to setup app: cannot resolve XDG_DATA_HOME"),
              static_cast<std::size_t>(launch))
        << test::read_text(output());
    EXPECT_FALSE(fs::exists(guard_socket())) << "the failed setup kept the single-instance guard";
    EXPECT_EQ(placements.onto(kPlacementFile), static_cast<std::size_t>(launch));
  }
}

// A second launch hands its arguments to the running instance and ends with 0. Closing the main
// window (from the menu, as the window's close button does) then ends the loop and the process
// with 0, having stored the placements once and given up the guard.
TEST_F(ExitE2e, ASecondLaunchIsHandedOverAndClosingTheWindowCleansUpOnce) {
  ASSERT_NO_FATAL_FAILURE(start_running_instance());
  RenamesInto placements(config_dir());
  expect_handed_over({"--from", "second"});

  ASSERT_TRUE(choose_from_first_menu(running_window, 4)) << "退出 Tolvenmark cannot be chosen";
  EXPECT_EQ(running->wait_exit(30s), 0) << test::read_text(output());
  EXPECT_EQ(placements.onto(kPlacementFile), 1u) << "the placements were not stored once";
  EXPECT_NE(test::read_text(config_dir() / kPlacementFile).find(R"("main")"), std::string::npos);
  EXPECT_FALSE(fs::exists(guard_socket())) << "the ended instance kept the single-instance guard";
}

// "用临时设置重启": the process stores the placements once, gives up the guard and starts the program
// again, which becomes the running instance (on a temporary profile) and takes the next launch.
TEST_F(ExitE2e, ARestartCleansUpOnceAndTheNewProcessTakesTheNextLaunch) {
  // The restarted program is the child of the one that ends; it is adopted here to be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_NO_FATAL_FAILURE(start_running_instance());
  RenamesInto placements(config_dir());
  ASSERT_TRUE(choose_from_first_menu(running_window, 2)) << "用临时设置重启 cannot be chosen";
  ASSERT_TRUE(confirm_dialog(running->pid(), running_window)) << "the restart's confirmation did not show";
  EXPECT_EQ(running->wait_exit(30s), 0) << test::read_text(output());
  EXPECT_EQ(placements.onto(kPlacementFile), 1u) << "the placements were not stored once";

  const auto found = test::child_running(fs::canonical(TOLVENMARK_BINARY));
  ASSERT_TRUE(found) << "no program was started again\n" << test::read_text(output());
  test::ClientProcess restarted(*found);
  ASSERT_TRUE(wait_for_log("profile-selected", R"("temporary":true)")) << test::read_text(output());
  ASSERT_TRUE(wait_for_log("window-created")) << test::read_text(output());

  expect_handed_over({"--after-restart"});
  EXPECT_FALSE(restarted.wait_exit(0ms)) << "the restarted instance ended";
}

// The desktop's requests to end the program: a logout or `kill` (SIGTERM), a closed terminal
// (SIGHUP), Ctrl-C (SIGINT). Each ends it as 退出 Tolvenmark does: with 0, the placements stored
// once, the guard given up, so the next launch becomes the running instance and shows its window.
class SignalExitE2e : public ExitE2e, public ::testing::WithParamInterface<int> {
 protected:
  void expect_ended_as_by_quit(RenamesInto& placements, std::optional<int> status) {
    EXPECT_EQ(status, 0) << test::read_text(output());
    EXPECT_EQ(placements.onto(kPlacementFile), 1u) << "the placements were not stored once";
    EXPECT_FALSE(fs::exists(guard_socket())) << "the ended instance kept the single-instance guard";
  }

  // The next launch is an instance of its own: it sets up and creates its window, while a launch
  // handed over ends before its setup and writes no log.
  void expect_next_launch_runs() {
    const auto launched = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    test::ClientProcess next(client());
    ASSERT_TRUE(next.started());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool created = false;
    while (!created && std::chrono::steady_clock::now() < deadline) {
      // Until the new start has emptied the log, it holds the ended instance's events.
      const auto events = log_events();
      created = !events.empty() && events.front().at_unix_ms >= static_cast<std::uint64_t>(launched) &&
                has(events, "window-created");
      if (!created) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(created) << "the next launch created no window\n" << test::read_text(output());
    EXPECT_FALSE(next.wait_exit(0ms)) << "the next launch ended";
  }
};

TEST_P(SignalExitE2e, EndsTheProgramAsQuittingDoes) {
  ASSERT_NO_FATAL_FAILURE(start_running_instance());
  RenamesInto placements(config_dir());
  ASSERT_EQ(::kill(running->pid(), GetParam()), 0);
  expect_ended_as_by_quit(placements, running->wait_exit(30s));
  EXPECT_NE(test::read_text(config_dir() / kPlacementFile).find(R"("main")"), std::string::npos)
      << "the main window's placement was not stored";
  expect_next_launch_runs();
}

// Requests that keep coming while the first is answered (a session manager asking again) change
// nothing: the program ends once, never by the signal's own default end.
TEST_P(SignalExitE2e, RepeatedSignalsWhileEndingEndTheProgramOnce) {
  ASSERT_NO_FATAL_FAILURE(start_running_instance());
  RenamesInto placements(config_dir());
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Until the process is waited for, its id is its own, also once it has ended.
  while (!(status = running->wait_exit(0ms)) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(::kill(running->pid(), GetParam()), 0);
    std::this_thread::sleep_for(1ms);
  }
  expect_ended_as_by_quit(placements, status);
  expect_next_launch_runs();
}

// From the moment the program holds the guard it answers the request, also while it still sets up
// and before any window is shown.
TEST_P(SignalExitE2e, ASignalDuringTheStartEndsTheProgramCleanly) {
  RenamesInto placements(config_dir());
  running.emplace(client());
  ASSERT_TRUE(running->started());
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(guard_socket()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(fs::exists(guard_socket())) << "the program never took the guard\n" << test::read_text(output());
  ASSERT_EQ(::kill(running->pid(), GetParam()), 0);
  expect_ended_as_by_quit(placements, running->wait_exit(30s));
  expect_next_launch_runs();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalExitE2e, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& signal) { return std::string(sigabbrev_np(signal.param)); });

}  // namespace
}  // namespace tolvenmark::e2e
