#include "src/updates/trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>

namespace tolvenmark::updates {

namespace {

namespace stdfs = std::filesystem;

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

bool trusted_owner(unsigned owner) { return owner == ::getuid() || owner == 0; }

void push_front_components(std::deque<stdfs::path>& queue, const stdfs::path& path) {
  std::deque<stdfs::path> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part);
  }
  queue.insert(queue.begin(), parts.begin(), parts.end());
}

}  // namespace

bool trusted_owner_and_mode(unsigned owner, unsigned mode) { return trusted_owner(owner) && (mode & 022) == 0; }

Result<stdfs::path> trusted_path(const stdfs::path& path, TrustedKind kind) {
  std::error_code error;
  const auto absolute = stdfs::absolute(path, error);
  if (error) return fail("cannot resolve " + path.string() + ": " + error.message());
  std::deque<stdfs::path> queue;
  push_front_components(queue, absolute);
  stdfs::path resolved = "/";
  int links = 0;
  struct stat info {};
  while (!queue.empty()) {
    const auto part = queue.front();
    queue.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    const auto next = resolved / part;
    if (::lstat(next.c_str(), &info) != 0) {
      return fail(path.string() + " cannot be reached: " + std::system_category().message(errno));
    }
    if (!S_ISLNK(info.st_mode)) {
      resolved = next;
      continue;
    }
    if (!trusted_owner(info.st_uid)) {
      return fail(path.string() + " leads through a link of another user: " + next.string());
    }
    if (++links > kMostLinks) return fail(path.string() + " leads through too many links");
    const auto target = stdfs::read_symlink(next, error);
    if (error) return fail("cannot read the link " + next.string() + ": " + error.message());
    if (target.is_absolute()) resolved = "/";
    push_front_components(queue, target);
  }
  if (::lstat(resolved.c_str(), &info) != 0) return fail(path.string() + " cannot be reached");
  const bool wanted = kind == TrustedKind::directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!wanted) {
    return fail(path.string() + " is not a " + (kind == TrustedKind::directory ? "directory" : "regular file"));
  }
  if (!trusted_owner(info.st_uid)) return fail(path.string() + " belongs to another user");
  if ((info.st_mode & 022) != 0) return fail(path.string() + " may be written by others");
  return resolved;
}

}  // namespace tolvenmark::updates
