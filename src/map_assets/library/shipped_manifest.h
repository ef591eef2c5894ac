// "manifest.json" of the shipped maps: written by the release build beside the shipped "objects"
// directory, read by the preservation. Unlike the `Asset` reader, this reader skips keys it does not
// know, so that a later release build may add fields without breaking older clients.
//
//   {"schemaVersion":1,"origin":"https://<asset host>","entries":[{"path":…,"sha256":…,"byteLength":…}]}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "src/map_assets/asset.h"

namespace tolvenmark::map_assets {

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::uint32_t kManifestSchemaVersion = 1;

struct ManifestEntry {
  std::string path;
  std::string sha256;
  std::uint64_t byteLength = 0;

  Asset asset() const { return {path, sha256, byteLength}; }
};

struct Manifest {
  std::uint32_t schemaVersion = 0;
  std::string origin;
  std::vector<ManifestEntry> entries;
};

// The whole text as a Manifest (object or positional form, records "struct Manifest" and
// "struct Entry" in the reader's error texts). Checks the shape only, not the values.
Result<Manifest> parse_manifest(std::string_view text);

// Schema version 1, the asset host's origin byte for byte, at least one entry.
bool is_usable_manifest(const Manifest& manifest, std::string_view asset_origin);

}  // namespace tolvenmark::map_assets
