/*
 * Lays out the map store's directories and keeps them tidy at startup. Leftover temporary files
 * are removed from the download cache and the installed directory. The cache is trimmed, oldest
 * files first, until the total size of its object files fits the limit.
 */
#include "src/map_assets/store.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs/stale_files.h"
#include "src/map_assets/asset.h"

namespace tolvenmark::map_assets {

StoreDirs store_dirs(const std::filesystem::path& resource_dir, const std::filesystem::path& local_data_dir) {
  const auto store = local_data_dir / "map-assets-v1";
  // Shipped objects sit under the resources, while the cache and installed directories share the
  // per-user "map-assets-v1" store.
  return {resource_dir / "map-assets" / "objects", store / "objects", store / "installed"};
}

void remove_interrupted_writes(const StoreDirs& dirs) {
  tolvenmark::fs::remove_stale_files(dirs.cache, [](std::string_view name) {
    // The cache may hold both partial downloads and temporary objects. The installed directory
    // holds only temporary objects, and the shipped directory is never touched.
    return tolvenmark::fs::is_temp_file_name(name, kPartialDownloadPrefix, kPartialDownloadSuffix) ||
           tolvenmark::fs::is_temp_file_name(name, kTempObjectPrefix);
  });
  tolvenmark::fs::remove_stale_files(dirs.installed, [](std::string_view name) {
    return tolvenmark::fs::is_temp_file_name(name, kTempObjectPrefix);
  });
}

std::uint64_t trim_download_cache(const std::filesystem::path& cache_dir, std::uint64_t limit) {
  struct CachedFile {
    std::filesystem::path path;
    std::uint64_t length;
    std::filesystem::file_time_type written;
  };
  std::error_code ec;
  std::filesystem::directory_iterator it(cache_dir, ec);
  // An unreadable cache directory reports a total of 0 and removes nothing.
  if (ec) return 0;
  std::vector<CachedFile> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An iteration error stops the scan, and the files gathered so far are still trimmed.
    if (ec) break;
    const auto& entry = *it;
    // Files not named like objects are neither counted nor removed.
    if (!is_object_file_name(entry.path().filename().native())) continue;
    // The entry itself: a link named like an object file is not a cached file, whatever it points to.
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec) || entry_ec) continue;
    const auto length = std::filesystem::file_size(entry.path(), entry_ec);
    if (entry_ec) continue;
    const auto written = std::filesystem::last_write_time(entry.path(), entry_ec);
    if (entry_ec) continue;
    files.push_back({entry.path(), length, written});
  }
  // Oldest write time first; the stable sort keeps directory order for equal times.
  std::stable_sort(files.begin(), files.end(),
                   [](const CachedFile& a, const CachedFile& b) { return a.written < b.written; });

  std::uint64_t total = 0;
  for (const auto& file : files) total += file.length;
  for (const auto& file : files) {
    // For example, with a limit of 10 and files of 4, 5 and 6 bytes from oldest to newest, the 4
    // and the 5 are removed and 6 is returned.
    if (total <= limit) break;
    std::error_code remove_ec;
    // A failed removal leaves the total unchanged and the loop goes on to newer files; min keeps
    // the subtraction from wrapping below zero.
    if (std::filesystem::remove(file.path, remove_ec) && !remove_ec) total -= std::min(total, file.length);
  }
  return total;
}

}  // namespace tolvenmark::map_assets
