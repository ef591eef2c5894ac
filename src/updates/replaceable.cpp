#include "src/updates/replaceable.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include "platform/fs/installation.h"
#include "src/updates/trusted_path.h"

namespace tolvenmark::updates {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// The installation's directories that the installer writes into: its own directory with the
// releases, and the directories of the launcher, desktop entry, icon and metadata.
std::set<std::filesystem::path> directories_written(const std::filesystem::path& prefix) {
  const auto installation = prefix / fs::kInstallationDir;
  std::set<std::filesystem::path> directories{prefix, installation, installation / fs::kReleasesDir};
  for (const auto stable : kStablePaths) directories.insert((prefix / stable).parent_path());
  return directories;
}

// What the directory resolves to when it exists, else its nearest existing parent does: a link to
// a directory (as stow and dotfile managers make them) is judged by that directory, which must be
// trusted (trusted_path.h); a file on the way is an error, since the installer cannot make a
// directory there.
Result<std::filesystem::path> existing_directory(std::filesystem::path path) {
  while (true) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
      return trusted_path(path, TrustedKind::directory);
    }
    if (!path.has_relative_path()) return fail("no directory of " + path.string() + " exists");
    path = path.parent_path();
  }
}

Result<void> writable(const std::filesystem::path& directory) {
  // access() also refuses the superuser a read-only mount or an immutable directory.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    return fail(directory.string() + " cannot be written: " + system_text(errno));
  }
  return {};
}

// The new release is a new directory: one is made and removed again here.
Result<void> takes_new_entry(const std::filesystem::path& directory) {
  std::string probe = (directory / ".tolvenmark-probe.XXXXXX").string();
  if (::mkdtemp(probe.data()) == nullptr)
    return fail(directory.string() + " takes no new directory: " + system_text(errno));
  ::rmdir(probe.c_str());
  return {};
}

Result<void> has_room(const std::filesystem::path& directory, std::uint64_t needed_bytes) {
  struct statvfs info {};
  if (::statvfs(directory.c_str(), &info) != 0) return fail("no free space known for " + directory.string());
  const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  if (available < needed_bytes) {
    return fail(directory.string() + " has " + std::to_string(available) + " bytes free, the new release needs " +
                std::to_string(needed_bytes));
  }
  return {};
}

}  // namespace

std::uint64_t unpacked_size(std::span<const std::uint8_t> package) {
  // The package's data is a gzip stream (magic and deflate method) at the start of a line after
  // the installer's script; the stream ends with the length of its data, modulo 2^32, in four
  // little-endian bytes.
  constexpr std::array<std::uint8_t, 4> kStreamStart = {'\n', 0x1f, 0x8b, 0x08};
  constexpr std::size_t kSmallestStream = 18;
  const auto start = std::search(package.begin(), package.end(), kStreamStart.begin(), kStreamStart.end());
  if (start == package.end() || package.end() - start < static_cast<std::ptrdiff_t>(kSmallestStream)) {
    return package.size();
  }
  const auto* end = package.data() + package.size();
  const std::uint64_t recorded = std::uint64_t{end[-4]} | std::uint64_t{end[-3]} << 8 | std::uint64_t{end[-2]} << 16 |
                                 std::uint64_t{end[-1]} << 24;
  return std::max<std::uint64_t>(recorded, package.size());
}

Result<void> check_replaceable(const std::filesystem::path& prefix, std::uint64_t needed_bytes) {
  for (const auto& directory : directories_written(prefix)) {
    auto existing = existing_directory(directory);
    if (!existing) return fail(existing.error());
    TM_TRY_VOID(writable(*existing));
  }
  const auto releases = prefix / fs::kInstallationDir / fs::kReleasesDir;
  std::error_code error;
  const bool made = std::filesystem::exists(std::filesystem::symlink_status(releases, error));
  auto root = existing_directory(releases);
  if (!root) return fail(root.error());
  if (made) TM_TRY_VOID(takes_new_entry(*root));
  return has_room(*root, needed_bytes);
}

}  // namespace tolvenmark::updates
