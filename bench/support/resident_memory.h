// What a process tree keeps resident, counted whole: its proportional set size (shared pages split
// among the processes that map them), with the memory files the tree holds counted whole instead
// of by their mapped share.
//
// PSS alone misses pages of a memory file that no process maps. A page's buffer over a sealed file,
// mapped privately, is the case: a page of it that the page writes into is copied on write, and the
// copy is counted, while the file's own page stays resident in the file, held by the mapping, and
// counted by nobody. Nor is a memory file that is only held open counted at all. So for every memory
// file the tree holds, as an open descriptor or through a mapping, the file's resident size (the
// blocks it holds, from stat) is added once, and what PSS counted of its mapped pages is taken off
// again. A system-wide figure (the Shmem line of /proc/meminfo before and after) would count the
// same pages but also every other process's on a shared machine.
//
//   double mib = tree_resident_mib(pid);      // bench/support/desktop_runs.h's process_tree
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process_memory.h"

namespace tolvenmark::bench {

struct ResidentMemory {
  double pss_kib = 0;             // the processes' PSS as the kernel reports it
  double memfd_mapped_kib = 0;    // of that, the share of memory-file pages mapped by the processes
  double memfd_resident_kib = 0;  // the memory files held by the processes, whole, each once
  double whole_kib() const { return pss_kib - memfd_mapped_kib + memfd_resident_kib; }
};

namespace detail {

inline bool is_memory_file(const std::filesystem::path& link) {
  std::error_code ec;
  return std::filesystem::read_symlink(link, ec).native().starts_with("/memfd:");
}

// The PSS of the file pages of each memory-file mapping of `pid` (a mapping's own copies of pages
// written into it count as its anonymous pages, which stay in PSS).
inline double memfd_mapped_pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  double kib = 0, pss = 0;
  bool in_memfd = false;
  auto close_mapping = [&](double anonymous) {
    if (in_memfd) kib += pss - anonymous;
    in_memfd = false;
  };
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Pss:")) {
      pss = std::atof(line.c_str() + 4);
    } else if (line.starts_with("Anonymous:")) {
      close_mapping(std::atof(line.c_str() + 10));
    } else if (!line.empty() && line.find(' ') != std::string::npos && line.find(':') > line.find(' ')) {
      in_memfd = line.find(" /memfd:") != std::string::npos;  // a mapping's head line
    }
  }
  return kib;
}

}  // namespace detail

inline ResidentMemory tree_resident(const std::vector<pid_t>& tree) {
  ResidentMemory memory;
  std::set<std::pair<dev_t, ino_t>> files;
  auto count_file = [&](const std::filesystem::path& link) {
    struct stat st {};
    if (!detail::is_memory_file(link) || ::stat(link.c_str(), &st) != 0) return;
    if (files.insert({st.st_dev, st.st_ino}).second) memory.memfd_resident_kib += st.st_blocks * 512.0 / 1024;
  };
  for (pid_t pid : tree) {
    memory.pss_kib += test::pss_kib(pid).value_or(0);
    memory.memfd_mapped_kib += detail::memfd_mapped_pss_kib(pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const char* where : {"/fd", "/map_files"}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(proc + where, ec)) count_file(entry.path());
    }
  }
  return memory;
}

}  // namespace tolvenmark::bench
