// Starting a program of the client (or one to compare it with) from a test or a benchmark: with
// per-user directories of its own under a home, and with none of the starter's descriptors.
#pragma once

#include <fcntl.h>
#include <spawn.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tolvenmark::test {

// This process's environment with HOME and the per-user directories (XDG_*) under `home`: data,
// config, cache and run. Entries starting with one of `dropped` are left out as well.
inline std::vector<std::string> home_environment(const std::filesystem::path& home,
                                                 std::initializer_list<std::string_view> dropped = {}) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view item(*entry);
    bool drop = item.starts_with("XDG_") || item.starts_with("HOME=");
    for (auto prefix : dropped) drop = drop || item.starts_with(prefix);
    if (!drop) env.emplace_back(item);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  return env;
}

// Starts argv[0] with `env`; its standard output and error are appended to `output` when one is
// given. The program gets none of the starter's descriptors: one holding a server's accepted socket
// would keep that connection open after its peer ended, and the server's threads serving it.
// The process id, or -1 when the program could not start.
inline pid_t spawn_program(std::vector<std::string> argv, std::vector<std::string> env,
                           const std::filesystem::path& output = {}) {
  std::vector<char*> argv_c, env_c;
  for (auto& a : argv) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env) env_c.push_back(e.data());
  env_c.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace tolvenmark::test
