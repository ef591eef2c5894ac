// A process of the real client, started as a user's session would start it but with per-user
// directories of its own under `home`, so that end-to-end runs never touch the user's files or each
// other's. The variables the client reads (XDG_*, HOME, TOLVENMARK_*) come only from the options.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/process_spawn.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark::test {

// Makes `home` afresh for a client: its private runtime directory (0700, as a session's is) and,
// when a map is given, the map in the client's download cache under its digest, as after an
// earlier download.
inline void make_client_home(const std::filesystem::path& home, std::string_view map = {},
                             std::string_view sha256 = {}) {
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  if (map.empty()) return;
  write_text(home / "data" / "com.tolvenmark.desktop" / "map-assets-v1" / "objects" / (std::string(sha256) + ".glb"),
             map);
}

// Removes a client's home. The engine's helper processes may still write their caches there for a
// moment after the client has ended, so the removal is tried again, for up to ten seconds, until
// nothing is left; the last error when something still is.
inline std::error_code remove_client_home(const std::filesystem::path& home) {
  std::error_code error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::remove_all(home, error);
    if (!error) return error;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return error;
}

// The parent of process `pid`, when it runs. The fields of its stat line follow its name in
// parentheses, which may hold anything.
inline std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

// A child of this process running `program`: none, or the first found.
inline std::optional<pid_t> child_running(const std::filesystem::path& program) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    std::error_code error;
    if (pid <= 0 || std::filesystem::read_symlink(entry.path() / "exe", error) != program) continue;
    if (parent_of(pid) == ::getpid()) return pid;
  }
  return std::nullopt;
}

class ClientProcess {
 public:
  struct Options {
    std::filesystem::path program;
    std::filesystem::path home;
    std::vector<std::string> arguments = {};
    // Further "NAME=value" entries of the environment; one replaces the entry of that name above.
    std::vector<std::string> environment = {};
    // Standard output and error are appended here when set; otherwise they are the test's own.
    std::filesystem::path output = {};
  };

  explicit ClientProcess(const Options& options) {
    auto env = home_environment(options.home, {"TOLVENMARK_"});
    for (const auto& entry : options.environment) {
      const auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& present) { return present.starts_with(name); });
      env.push_back(entry);
    }
    std::vector<std::string> argv{options.program.string()};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    pid_ = spawn_program(std::move(argv), std::move(env), options.output);
  }
  // A client this process did not start but may wait for: one that a client it started launched in
  // its place, adopted as its child once this process is the children's subreaper.
  explicit ClientProcess(pid_t adopted) : pid_(adopted) {}
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;
  ~ClientProcess() { stop(); }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status once the process has ended within `limit` (128 + the signal when one ended it);
  // nothing while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // Asks the process to end, and kills it when it does not within ten seconds.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(10)) && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(std::chrono::seconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tolvenmark::test
