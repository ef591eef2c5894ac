// The record of one map model file and the rules every record passes before the client touches a
// file or a network address for it.
//
//   Asset asset{"/maps/ascent/<64 hex>/ascent-visual.glb", "<64 hex>", 42308404};
//   if (!validate_asset_route(asset)) return invalid;
//   auto file = object_path(cache_dir, asset);   // cache_dir / "<64 hex>.glb"
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tolvenmark::map_assets {

struct Asset {
  std::string path;    // "/maps/" slug "/" sha256 "/" file name
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t byteLength = 0;

  friend bool operator==(const Asset&, const Asset&) = default;
};

inline constexpr std::uint64_t kMinAssetLength = 12;
inline constexpr std::uint64_t kMaxAssetLength = 536'870'912;  // 512 MiB

// The route rule: a lower-case digest, a bounded length and a path of exactly
// "/maps/<slug>/<sha256>/<file name>" whose every byte is safe both as a file name inside a store
// directory and as a URL path appended to a download host without escaping.
bool validate_asset_route(const Asset& asset);

// Every byte an ASCII letter, digit, "-", "." or "_". An empty name passes.
bool is_asset_file_name(std::string_view name);

// The third "/"-separated part of the path (the map slug), or "" when there are fewer parts.
std::string_view asset_slug(std::string_view path);

// (slug, last "/"-separated part): the catalog's key. A newer build of a map file keeps the key.
std::pair<std::string_view, std::string_view> catalog_key(std::string_view path);

// `directory` / (sha256 + ".glb").
std::filesystem::path object_path(const std::filesystem::path& directory, const Asset& asset);

// Exactly 64 characters of "0123456789abcdef" followed by ".glb".
bool is_object_file_name(std::string_view name);

// The written JSON form: {"path":…,"sha256":…,"byteLength":…} with no whitespace.
std::string asset_json(const Asset& asset);

}  // namespace tolvenmark::map_assets
