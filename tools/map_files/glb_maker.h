// Stand-in map model files: deterministic, valid GLB 2.0 containers of an exact byte length.
//
//   auto glb = tolvenmark::map_files::make_glb("pearl", "pearl-collision.glb", 12066036);
//   // glb->size() == 12066036; the same arguments always give the same bytes.
//
// The container holds a JSON chunk describing one triangle mesh and a BIN chunk with the triangle's
// positions followed by filler derived from the slug and the file name, so that every file of the
// release has its own digest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "tools/map_files/release_maps.h"

namespace tolvenmark::map_files {

// The smallest container make_glb can build; lengths must also be multiples of 4.
inline constexpr std::uint64_t kMinGlbLength = 512;

Result<std::vector<std::uint8_t>> make_glb(std::string_view slug, std::string_view file_name,
                                           std::uint64_t byte_length);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

struct DigestedMap {
  ReleaseMap map;
  std::string sha256;
};

// "/maps/" slug "/" digest "/" file name.
std::string asset_path(const DigestedMap& map);

// The built-in catalog: a compact JSON array of {path, sha256, byteLength} in the given order.
std::string catalog_text(std::span<const DigestedMap> maps);

// The shipped-maps manifest: schema version 1, the asset origin and one entry per file.
std::string manifest_text(std::string_view asset_origin, std::span<const DigestedMap> maps);

}  // namespace tolvenmark::map_files
