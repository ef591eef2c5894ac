// The catalog of known map files: the built-in list of the release, what "catalog.json" remembers
// from earlier runs and what the trainer page asked for. Keyed by (slug, file name), at most 512
// entries; it only grows or has entries replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/map_assets/asset.h"

namespace tolvenmark::map_assets {

inline constexpr std::size_t kMaxCatalogEntries = 512;
inline constexpr std::uint64_t kMaxCatalogFileLength = 1'048'576;
inline constexpr std::string_view kCatalogFileName = "catalog.json";

inline constexpr std::string_view kBuiltinCatalogInvalid = "构建地图目录无效";
inline constexpr std::string_view kCatalogSaveFailed = "无法保存地图资源目录";

// The catalog list behind its own lock, held for short steps only (never across a file write).
// Writes of "catalog.json" take file_lock, one at a time, and each writes the list as it is when
// the write begins: whichever write runs last holds every change made before it, so two changes
// saved at the same time never lose each other's entry.
struct Catalog {
  std::mutex lock;
  std::vector<Asset> entries;
  std::mutex file_lock;
};

// Merges one validated record: an entry of the same key is replaced in place unless it already has
// the same digest and length; a new key is appended while there is room. True when the list changed.
bool upsert_catalog_entry(std::vector<Asset>& catalog, const Asset& asset);

// "catalog.json" text: "[" records "," … "]", no whitespace, no trailing newline.
std::string catalog_file_text(std::span<const Asset> catalog);

// Writes "catalog.json" through a temporary file moved onto it. A failure leaves the old file and
// no temporary file, and is reported on standard error only.
void save_catalog(const std::filesystem::path& catalog_file, std::span<const Asset> catalog);
// Writes the list as it is now under the catalog's file lock (see Catalog). Blocking work: the
// blocking pool's.
void save_catalog(const std::filesystem::path& catalog_file, Catalog& catalog);
// The same, with the reason for tests and callers that want it.
std::expected<void, std::string> write_catalog_file(const std::filesystem::path& catalog_file,
                                                    std::span<const Asset> catalog);

// The release's compiled-in catalog, entries that pass the route rule, in order. An error (the
// text above) when the compiled-in text does not parse: a defect of the build.
std::expected<std::vector<Asset>, std::string> builtin_catalog();
// The same rule over any text; builtin_catalog() applies it to the compiled-in one.
std::expected<std::vector<Asset>, std::string> catalog_from_text(std::string_view text);

// Upserts what a remembered "catalog.json" holds. Silent: a missing, oversized, unreadable or
// invalid file changes nothing; of a valid file only the first 512 elements are considered.
void merge_remembered_catalog(const std::filesystem::path& catalog_file, std::vector<Asset>& catalog);

}  // namespace tolvenmark::map_assets
