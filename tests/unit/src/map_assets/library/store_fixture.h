// Map files on real temporary directories laid out like the store: the shipped, cache and
// installed directories of one installation and one user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/crypto/sha256.h"
#include "src/map_assets/asset.h"
#include "src/map_assets/store.h"
#include "src/map_assets/verify.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark::map_assets::testing {

// A map file's content and its record. `seed` makes files of one size differ.
struct MapFile {
  Asset asset;
  Bytes content;

  // The same length with one byte changed: passes a size check, fails verification.
  Bytes damaged() const {
    Bytes copy = content;
    copy[copy.size() / 2] ^= 0x01;
    return copy;
  }
};

inline MapFile map_file(std::string slug, std::string file, std::uint64_t size, std::uint8_t seed = 1) {
  Bytes content(size);
  for (std::uint64_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  const std::string digest = crypto::sha256_hex(content);
  return {{"/maps/" + slug + "/" + digest + "/" + file, digest, size}, std::move(content)};
}

struct StoreFixture : ::testing::Test {
  test::TempDir root;
  StoreDirs dirs = store_dirs(root / "resources", root / "data");

  std::filesystem::path in(const std::filesystem::path& directory, const MapFile& file) const {
    return object_path(directory, file.asset);
  }
  void put(const std::filesystem::path& directory, const MapFile& file, const Bytes& content) {
    test::write_bytes(in(directory, file), content);
  }
  void put(const std::filesystem::path& directory, const MapFile& file) { put(directory, file, file.content); }
  bool holds_good_copy(const std::filesystem::path& directory, const MapFile& file) const {
    return verify_cached_asset(in(directory, file), file.asset).has_value();
  }
  bool exists(const std::filesystem::path& path) const {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  }
  // Temporary files left behind in a directory.
  bool temp_files_in(const std::filesystem::path& directory) const {
    for (const auto& name : test::names_in(directory))
      if (name.starts_with(".tmp")) return true;
    return false;
  }
};

}  // namespace tolvenmark::map_assets::testing
