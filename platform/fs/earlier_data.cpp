#include "platform/fs/earlier_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/fs/random_name.h"
#include "platform/fs/user_dirs.h"

namespace tolvenmark::fs {

namespace {

namespace stdfs = std::filesystem;

// The kind of what `path` itself is (a link is never followed), when it belongs to this user.
enum class Owned { none, directory, file };

Owned owned_by_user(const stdfs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::getuid()) return Owned::none;
  if (S_ISDIR(info.st_mode)) return Owned::directory;
  if (S_ISREG(info.st_mode)) return Owned::file;
  return Owned::none;
}

bool exists_here(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Across file systems: a copy under a name of its own beside the target, renamed into place once it
// is whole; the original stays. A copy that fails midway is this function's own and goes.
bool copy_into_place(const stdfs::path& entry, const stdfs::path& target) {
  const auto staged = target.parent_path() / ("." + target.filename().string() + ".copy-" + random_alnum());
  std::error_code error;
  stdfs::copy(entry, staged, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks, error);
  if (!error) stdfs::rename(staged, target, error);
  if (!error) return true;
  stdfs::remove_all(staged, error);
  return false;
}

}  // namespace

int move_earlier_entries(const stdfs::path& from, const stdfs::path& to, std::span<const std::string_view> names) {
  if (owned_by_user(from) != Owned::directory) return 0;
  int moved = 0;
  bool made = false;
  for (const auto name : names) {
    const auto entry = from / name;
    const auto target = to / name;
    if (owned_by_user(entry) == Owned::none || exists_here(target)) continue;
    if (!made && !private_dir(to)) return moved;
    made = true;
    // No replacement: a target that appeared since the look above stays as it is.
    if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      ++moved;
    } else if (errno == EXDEV && copy_into_place(entry, target)) {
      ++moved;
    }
  }
  return moved;
}

}  // namespace tolvenmark::fs
