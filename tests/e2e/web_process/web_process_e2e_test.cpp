// The real program's web processes under a virtual display. The navigation gate, which they ask
// before a page's document request leaves, is reachable by this user alone: another local user can
// neither name it nor connect to it. A map's bytes reach the page over the sealed file itself only on
// an engine version that these runs have verified, by a copy on any other, and by a copy when the
// mapping fails; the page gets the right bytes on every road.
#include <gtest/gtest.h>
#include <grp.h>
#include <httplib.h>
#include <jsc/jsc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "platform/crypto/sha256.h"
#include "platform/shell/gtk/web_process/verified_engines.h"
#include "src/runtime_log/runtime_log.h"
#include "tests/support/client_process.h"
#include "tests/support/fixture_server.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trainer_site.h"

namespace tolvenmark::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMapSize = 5 * 1024 * 1024 + 123;
constexpr uid_t kOtherUser = 4242;

// The trainer page loads the map once it has loaded, keeps the buffer, and tells the site its
// length and SHA-256, or why the load failed.
std::string page_script(const std::string& path, const std::string& sha256) {
  return "addEventListener('load', async () => {\n"
         "  const asset = { path: '" + path + "', sha256: '" + sha256 + "', byteLength: " +
         std::to_string(kMapSize) + " };\n"
         "  const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');\n"
         "  try {\n"
         "    const buffer =\n"
         "      await window.__TOLVENMARK_MAP_ASSETS__.load(asset, new AbortController().signal, () => {});\n"
         "    window.__map = buffer;\n"
         "    const sha = hex(await crypto.subtle.digest('SHA-256', buffer));\n"
         "    await fetch('/road/loaded?length=' + buffer.byteLength + '&sha=' + sha, { cache: 'no-store' });\n"
         "  } catch (error) {\n"
         "    const why = String(error && (error.message || JSON.stringify(error)));\n"
         "    fetch('/road/loaded?error=' + encodeURIComponent(why));\n"
         "  }\n"
         "});\n";
}

// The engine version this machine's web processes run.
std::string engine_version() {
  return std::to_string(jsc_get_major_version()) + "." + std::to_string(jsc_get_minor_version()) + "." +
         std::to_string(jsc_get_micro_version());
}

bool verified_here() {
  for (auto version : shell::gtk::raw_answer::kVerifiedEngines) {
    if (version == engine_version()) return true;
  }
  return false;
}

// Bytes of the client's sealed files that its web processes map.
std::uint64_t sealed_bytes_mapped(pid_t program) {
  std::uint64_t mapped = 0;
  for (pid_t pid : test::process_tree(program)) {
    if (!test::process_name(pid).starts_with("WebKitWebProces")) continue;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
      if (line.find("memfd:tolvenmark") == std::string::npos) continue;
      std::uint64_t start = 0, end = 0;
      char dash = 0;
      std::istringstream(line) >> std::hex >> start >> dash >> end;
      mapped += end - start;
    }
  }
  return mapped;
}

// The names under which the listening Unix sockets of `pid` are bound, from the kernel's table that
// every user may read: "@name" for a name of the abstract namespace, else the path given to bind.
std::vector<std::string> listening_socket_names(pid_t pid) {
  std::set<std::string> inodes;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> names;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  // "Num RefCount Protocol Flags Type St Inode Path"; a listener's flags hold __SO_ACCEPTCON.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if (inodes.contains(inode) && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) names.push_back(path);
  }
  return names;
}

// Whether a process of another user connects to any of `addresses` (an abstract name as "@name").
// Each answer is one character on the pipe: "c" connected, "r" refused.
std::string connects_as_other_user(const std::vector<std::string>& addresses) {
  std::vector<std::pair<sockaddr_un, socklen_t>> prepared;
  for (const auto& address : addresses) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.data(), std::min(address.size(), sizeof un.sun_path - 1));
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    if (address.starts_with('@')) {
      un.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    }
    prepared.emplace_back(un, length);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t other = ::fork();
  if (other == 0) {
    // System calls only: the parent has threads.
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(3);
    for (const auto& [address, length] : prepared) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
      (void)!::write(report[1], connected ? "c" : "r", 1);
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string answers;
  char buffer[64];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) answers.append(buffer, got);
  ::close(report[0]);
  int status = 0;
  ::waitpid(other, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the other user's process failed";
  return answers;
}

class WebProcessE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("tolvenmark-web-process-" + std::to_string(::getpid()));
    map = std::make_shared<const std::string>(test::pattern_bytes(11, kMapSize));
    sha256 = crypto::sha256_hex(*map);
    map_path = "/maps/road/" + sha256 + "/road.glb";
    test::make_client_home(home, *map, sha256);
    serve_site();
    ASSERT_TRUE(site.listen()) << "the fixture site cannot listen on " << config::kBuildConfig.site_origin;
  }

  void TearDown() override {
    site.stop_listening();
    EXPECT_FALSE(test::remove_client_home(home)) << home << " cannot be removed";
  }

  void serve_site() {
    site.serve_trainer_page([script = page_script(map_path, sha256)] { return script; });
    site.Get("/road/loaded", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        loaded = req.has_param("error") ? "error: " + req.get_param_value("error")
                                        : req.get_param_value("length") + " " + req.get_param_value("sha");
      }
      changed.notify_all();
      res.set_content("", "text/plain");
    });
  }

  test::ClientProcess::Options client(std::vector<std::string> environment = {}) const {
    return {.program = TOLVENMARK_BINARY, .home = home, .environment = std::move(environment),
            .output = home / "client.log"};
  }

  // What the page reported of its map load, once it has.
  std::optional<std::string> wait_loaded() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 90s, [&] { return !loaded.empty(); })) return std::nullopt;
    return std::exchange(loaded, std::string());
  }

  // Whether the connection reached "ready": the page came up, through the gate.
  static bool wait_ready(const fs::path& home) {
    const auto log = home / "data" / "com.tolvenmark.desktop" / "logs" / "startup.jsonl";
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
      for (const auto& event : runtime_log::read_runtime_log(test::read_text(log))) {
        if (event.event == "ready-checked" && event.details.find(R"("phase":"ready")") != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }

  fs::path home;
  std::shared_ptr<const std::string> map;
  std::string sha256, map_path;
  test::TrainerSite site;

  std::mutex mutex;
  std::condition_variable changed;
  std::string loaded;
};

// The page reaches the site through the gate (its web process asks before every document request),
// and then another user tries every socket the program listens on: by each name the kernel's table
// shows every user, and by the path of each socket in the runtime directory. None takes them.
TEST_F(WebProcessE2e, AnotherUserCannotConnectToTheNavigationGate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  test::ClientProcess program(client());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(wait_ready(home)) << "the page never came up through the gate\n" << test::read_text(home / "client.log");

  std::vector<std::string> addresses;
  for (const auto& name : listening_socket_names(program.pid())) {
    if (name.starts_with('@')) addresses.push_back(name);
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(home / "run")) {
    if (entry.is_socket()) files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty()) << "the program listens on no socket in its runtime directory";
  addresses.insert(addresses.end(), files.begin(), files.end());
  const std::string answers = connects_as_other_user(addresses);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(i < answers.size() ? answers[i] : '?', 'r') << "another user connects to " << addresses[i];
  }
  EXPECT_EQ(answers.size(), addresses.size()) << answers;

  // The program's end, which runs no destructors, takes the gate's socket with it.
  program.stop();
  for (const auto& file : files) {
    EXPECT_FALSE(fs::exists(file) && fs::path(file).filename().string().starts_with("tolvenmark-navigation-"))
        << file << " stays behind";
  }
}

// Sessions without a runtime directory keep the gate below the home directory, whose path may be
// longer than a socket's address allows: the web process still reaches the gate.
TEST_F(WebProcessE2e, ThePageComesUpThroughTheGateBelowALongHome) {
  const fs::path long_home = home.string() + "-" + std::string(64, 'h');
  fs::create_directories(long_home);
  auto options = client({"XDG_RUNTIME_DIR="});
  options.home = long_home;
  options.output = long_home / "client.log";
  {
    test::ClientProcess program(options);
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(wait_ready(long_home)) << test::read_text(long_home / "client.log");
    // And the gate it came through is the program's (without one, no page would be asked about).
    std::size_t gates = 0;
    for (const auto& name : test::names_in(long_home / "cache" / "com.tolvenmark.desktop" / "runtime")) {
      gates += name.starts_with("tolvenmark-navigation-");
    }
    EXPECT_EQ(gates, 1u) << test::read_text(long_home / "client.log");
  }
  EXPECT_FALSE(test::remove_client_home(long_home)) << long_home << " cannot be removed";
}

struct Road {
  const char* name;
  std::vector<std::string> environment;
  bool mapped;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class MapRoadE2e : public WebProcessE2e, public ::testing::WithParamInterface<Road> {};

TEST_P(MapRoadE2e, ThePageGetsTheMapsBytesOnTheRoadItsEngineAllows) {
  const Road& road = GetParam();
  test::ClientProcess program(client(road.environment));
  ASSERT_TRUE(program.started());
  const auto reported = wait_loaded();
  ASSERT_TRUE(reported) << "the page reported no map load\n" << test::read_text(home / "client.log");
  EXPECT_EQ(*reported, std::to_string(kMapSize) + " " + sha256);
  // The page holds its buffer: over the sealed file on the mapped road, in memory of its own otherwise.
  const std::uint64_t mapped = sealed_bytes_mapped(program.pid());
  if (road.mapped) {
    EXPECT_GE(mapped, kMapSize) << "the engine " << engine_version() << " copied the map";
  } else {
    EXPECT_EQ(mapped, 0u) << "the engine " << engine_version() << " mapped the map";
  }
}

const std::string kVerifiedList = std::string(shell::gtk::raw_answer::kVerifiedEnginesVariable) + "=";

INSTANTIATE_TEST_SUITE_P(
    Roads, MapRoadE2e,
    ::testing::Values(Road{"BuiltInList", {}, verified_here()},
                      Road{"ThisEngineVerified", {kVerifiedList + "1.0.0," + engine_version()}, true},
                      Road{"ThisEngineNotVerified", {kVerifiedList + "1.0.0,2.0.0"}, false},
                      Road{"MappingFails",
                           {kVerifiedList + engine_version(),
                            std::string(shell::gtk::raw_answer::kFailMappingVariable) + "=1"},
                           false}),
    [](const auto& road) { return std::string(road.param.name); });

}  // namespace
}  // namespace tolvenmark::e2e
