/*
 * Resolves a path one component at a time from the root with lstat instead of letting the kernel
 * follow links, so each link's owner can be checked before its target is followed. The final real
 * path must then be of the requested kind and pass the owner and write-permission test that
 * trusted_owner_and_mode also offers for modes read elsewhere.
 */
#include "src/updates/trusted_path.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <system_error>
#include <vector>

namespace tolvenmark::updates {

namespace {

namespace stdfs = std::filesystem;

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

// getuid gives the real user, so an owner passes only when it is the running user or root.
bool trusted_owner(unsigned owner) { return owner == ::getuid() || owner == 0; }

// Whether `group` is this user's private group (this user's primary group, named after the user,
// with no other member), whose write permission is the user's own: what a umask of 002 gives.
bool private_group(unsigned group) {
  if (group != ::getgid()) return false;
  // One buffer is split in half: the first half serves the passwd lookup and the second the group
  // lookup. Any lookup failure, including a half that is too small, counts as no private group, so
  // group write is then refused.
  std::vector<char> buffer(16384);
  struct passwd user {};
  struct passwd* user_found = nullptr;
  if (::getpwuid_r(::getuid(), &user, buffer.data(), buffer.size() / 2, &user_found) != 0 || !user_found) {
    return false;
  }
  struct group entry {};
  struct group* entry_found = nullptr;
  char* group_buffer = buffer.data() + buffer.size() / 2;
  if (::getgrgid_r(group, &entry, group_buffer, buffer.size() / 2, &entry_found) != 0 || !entry_found) return false;
  if (std::string_view(entry.gr_name) != user.pw_name) return false;
  for (char** member = entry.gr_mem; *member != nullptr; ++member) {
    if (std::string_view(*member) != user.pw_name) return false;
  }
  return true;
}

// Nobody else may write: not others, and not a group other than the user's private one.
bool written_only_by_owner(unsigned mode, unsigned group) {
  // Bit 002 is write by others and 020 is write by the group: mode 0755 passes, 0775 passes only
  // with the user's private group, and 0757 never passes.
  return (mode & 002) == 0 && ((mode & 020) == 0 || private_group(group));
}

void push_front_components(std::deque<stdfs::path>& queue, const stdfs::path& path) {
  std::deque<stdfs::path> parts;
  // relative_path drops the root, and empty elements such as a trailing slash yields are skipped.
  // Inserting at the front makes a link target's components run before the rest of the original
  // path.
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part);
  }
  queue.insert(queue.begin(), parts.begin(), parts.end());
}

}  // namespace

bool trusted_owner_and_mode(unsigned owner, unsigned group, unsigned mode) {
  return trusted_owner(owner) && written_only_by_owner(mode, group);
}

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
      // At the root parent_path stays "/", so extra ".." components cannot climb above it.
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
    // A relative target resolves against the link's own directory, because the link name was never
    // appended to resolved. The limit of 40 stops link loops.
    if (target.is_absolute()) resolved = "/";
    push_front_components(queue, target);
  }
  if (::lstat(resolved.c_str(), &info) != 0) return fail(path.string() + " cannot be reached");
  const bool wanted = kind == TrustedKind::directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!wanted) {
    return fail(path.string() + " is not a " + (kind == TrustedKind::directory ? "directory" : "regular file"));
  }
  if (!trusted_owner(info.st_uid)) return fail(path.string() + " belongs to another user");
  if (!written_only_by_owner(info.st_mode, info.st_gid)) return fail(path.string() + " may be written by others");
  return resolved;
}

}  // namespace tolvenmark::updates
