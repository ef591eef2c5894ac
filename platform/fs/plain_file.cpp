/*
 * Reports a regular file's length through lstat, so a symbolic link yields nothing rather than its
 * target's length.
 */
#include "platform/fs/plain_file.h"

#include <sys/stat.h>

namespace tolvenmark::fs {

std::optional<std::uint64_t> plain_file_len(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace tolvenmark::fs
