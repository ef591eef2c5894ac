// A process of the real client, started as a user's session would start it but with per-user
// directories of its own under `home`, so that end-to-end runs never touch the user's files or each
// other's. The variables the client reads (XDG_*, HOME, TOLVENMARK_*) come only from the options.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvenmark::test {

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
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view item(*entry);
      if (item.starts_with("XDG_") || item.starts_with("HOME=") || item.starts_with("TOLVENMARK_")) continue;
      env.emplace_back(item);
    }
    const auto& home = options.home;
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    for (const auto& entry : options.environment) {
      const auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env, [&](const std::string& present) { return present.starts_with(name); });
      env.push_back(entry);
    }

    std::vector<std::string> argv{options.program.string()};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // The test's own descriptors (its servers' listening and accepted sockets among them) stay
    // with the test: a client holding one would keep a connection open after its peer ended.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (::posix_spawn(&pid_, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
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
