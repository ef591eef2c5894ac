// The processes a program started and their memory, read from /proc: the tree below a process, a
// process's command name, and its proportional set size (shared pages divided among their users).
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tolvenmark::test {

// The process `root` and every process below it, parents before their children.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    // One line, read by getline: a process that ends meanwhile fails the read (ESRCH), which a
    // stream iterator would throw out of here.
    std::string stat;
    std::getline(in, stat);
    // The command name in parentheses may hold spaces and parentheses itself.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// The command name of `pid` (at most 15 characters, as the kernel keeps it).
inline std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Proportional set size of `pid` in KiB; nothing once the process has gone.
inline std::optional<double> pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pss:")) return std::atof(line.c_str() + 4);  // "Pss:   1234 kB"
  }
  return std::nullopt;
}

}  // namespace tolvenmark::test
