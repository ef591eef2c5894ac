// A fresh directory under the system's temporary directory, removed with everything in it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace tolvenmark::map_assets::testing {

// The directory's owner; copying is deleted so that only one destructor removes it.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    // The name joins two `random_device` draws after a fixed prefix.
    path_ = std::filesystem::temp_directory_path() / ("tm-maps-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The `error_code` overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Parents are made first, so callers may write to nested paths that do not exist yet.
  std::filesystem::create_directories(path.parent_path());
  // `trunc` drops any earlier content; write errors are not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  write_bytes(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names in `directory`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the `error_code` overload, a missing directory yields an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) names.push_back(entry.path().filename());
  // Sorting lets results be compared with expected vectors whatever order the system lists them
  // in.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tolvenmark::map_assets::testing
