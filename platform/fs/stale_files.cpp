/*
 * Recognises the names TempFile::create draws and deletes matching regular files directly in one
 * directory, counting what it unlinked. The caller's predicate decides which names count, and
 * is_temp_file_name is one it can build on.
 */
#include "platform/fs/stale_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/fs/random_name.h"

namespace tolvenmark::fs {

namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_temp_file_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // Length is checked first. For prefix "a" and suffix ".tmp", only names of 1 + 6 + 4 = 11
  // characters go on to the other checks.
  if (name.size() != prefix.size() + kRandomNameLength + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const auto drawn = name.substr(prefix.size(), kRandomNameLength);
  return std::all_of(drawn.begin(), drawn.end(), is_ascii_alnum);
}

std::size_t remove_stale_files(const std::filesystem::path& directory,
                               const std::function<bool(std::string_view name)>& is_leftover) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return 0;
  std::size_t removed = 0;
  // A failed step ends the scan with the count so far rather than throwing.
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) break;
    const auto& path = entries->path();
    if (!is_leftover(path.filename().native())) continue;
    // The entry itself, never what a link points to.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // A file removed by someone else between lstat and unlink is simply not counted.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace tolvenmark::fs
