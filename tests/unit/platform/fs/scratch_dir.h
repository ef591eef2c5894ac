// A fresh directory under the system's temporary directory, removed with everything in it.
#pragma once

#include "platform/fs/random_name.h"

#include <filesystem>
#include <fstream>
#include <string_view>

namespace tolvenmark::fs::testing {

// Owns its directory: copying is deleted so only one object ever removes it.
class ScratchDir {
 public:
  // The random suffix keeps concurrent tests from sharing a directory.
  ScratchDir() : path_(std::filesystem::temp_directory_path() / ("unit-fs-" + random_alnum())) {
    std::filesystem::create_directories(path_);
  }
  // Uses the `error_code` overload so a failed removal cannot throw from the destructor.
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Creates or truncates `name` directly under the directory, whose subdirectories must already
  // exist, and returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Gives an empty string when the file cannot be opened.
inline std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tolvenmark::fs::testing
