// Where the map files live. Three directories hold object files named by digest and ".glb":
//   shipped    <resources>/map-assets/objects   written by the installer only ("manifest.json" beside it)
//   cache      <local data>/map-assets-v1/objects   downloads, and "catalog.json"
//   installed  <local data>/map-assets-v1/installed   preserved copies of the shipped maps
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tolvenmark::map_assets {

inline constexpr std::uint64_t kDownloadCacheLimit = 2'147'483'648;  // 2 GiB
// Temporary file names: a download's body until it is verified, and an object copy or the
// catalog until it is renamed into place.
inline constexpr std::string_view kPartialDownloadPrefix = "map-";
inline constexpr std::string_view kPartialDownloadSuffix = ".part";
inline constexpr std::string_view kTempObjectPrefix = ".tmp";

struct StoreDirs {
  std::filesystem::path shipped;
  std::filesystem::path cache;
  std::filesystem::path installed;
};

// The store layout under the installation's resource directory and the per-user local data directory.
StoreDirs store_dirs(const std::filesystem::path& resource_dir, const std::filesystem::path& local_data_dir);

// Removes what killed writes left in the cache and the installed copies: partial downloads
// ("map-" + 6 letters or digits + ".part") and temporary object or catalog files (".tmp" + 6).
void remove_interrupted_writes(const StoreDirs& dirs);

// Deletes the oldest object files of the download cache (by last-write time; equal times in listing
// order) until they total at most `limit` bytes. Only plain files named like object files count;
// nothing is read, and a file that cannot be deleted is skipped. Returns the total that remains.
std::uint64_t trim_download_cache(const std::filesystem::path& cache_dir, std::uint64_t limit = kDownloadCacheLimit);

}  // namespace tolvenmark::map_assets
