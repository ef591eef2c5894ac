// A package as CPack makes it, from a tree on disk: an installer script, then on a line of its own
// a gzip stream of a tar of the tree (in one of tar's formats, which name long paths differently).
//
//   auto package = tree_package("#!/bin/sh\nexit 0\n", tree, scratch / "package.tar.gz");
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tolvenmark::updates::testing {

// Empty when tar fails.
inline std::string tree_package(const std::string& script, const std::filesystem::path& tree,
                                const std::filesystem::path& archive, std::string_view format = "gnu") {
  const auto command = "tar --format=" + std::string(format) + " -czf '" + archive.string() + "' -C '" +
                       tree.string() + "' .";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(archive, std::ios::binary);
  return script + std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tolvenmark::updates::testing
