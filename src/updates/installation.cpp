#include "src/updates/installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/fs/installation.h"
#include "platform/fs/plain_file.h"
#include "src/updates/replaceable.h"

namespace tolvenmark::updates {

namespace {

namespace stdfs = std::filesystem;

// Where an installer of files in place wrote besides its launcher, desktop entry, icon and metadata
// (which the stable links have replaced): its resources and its web-process extension. What else
// lies there may be the user's: only the files it wrote go, each known by its content.
constexpr std::array<std::string_view, 2> kInPlaceDirectories = {"share/tolvenmark", "lib/tolvenmark/web-process"};
// Its resources, its list of the files it wrote outside them, and its maps, each named by its digest.
constexpr std::string_view kInPlaceResources = "share/tolvenmark";
constexpr std::string_view kInPlaceFileList = "share/tolvenmark/installed-files";
constexpr std::string_view kInPlaceMaps = "share/tolvenmark/map-assets/objects";
constexpr std::string_view kMapSuffix = ".glb";
// What the installer adds to each release beside the package's files, which no installer of files
// in place wrote: its records of the prefix and the version, and the uninstaller.
constexpr std::array<std::string_view, 3> kInstallerRecords = {"installed-prefix", "installed-version",
                                                               "bin/tolvenmark-uninstall"};
// The names the installer stages a link under before it renames it into place.
constexpr std::string_view kStagedCurrentLink = ".current.new";
constexpr std::string_view kStagedLinkSuffix = ".tolvenmark-new";

// An open descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A directory opened without following a link.
Descriptor open_directory(const stdfs::path& path) {
  return Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool try_lock(const Descriptor& fd, int kind) { return fd.get() >= 0 && ::flock(fd.get(), kind | LOCK_NB) == 0; }

bool is_real_directory(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_directory(stdfs::symlink_status(path, error));
}

void remove_tree(const stdfs::path& path) {
  std::error_code ignored;
  stdfs::remove_all(path, ignored);
}

int remove_unnamed_releases(const stdfs::path& installation) {
  const auto releases = installation / fs::kReleasesDir;
  std::error_code error;
  const auto named = stdfs::read_symlink(installation / fs::kCurrentLink, error);
  const auto kept = error ? std::string() : named.filename().string();
  std::vector<stdfs::path> unnamed;
  for (const auto& entry : stdfs::directory_iterator(releases, error)) {
    if (entry.path().filename() == kept || !is_real_directory(entry.path())) continue;
    unnamed.push_back(entry.path());
  }
  int removed = 0;
  for (const auto& release : unnamed) {
    // A client running from it holds a shared lock on it; the exclusive one is held while it goes.
    const auto held = open_directory(release);
    if (!try_lock(held, LOCK_EX)) continue;
    remove_tree(release);
    ++removed;
  }
  return removed;
}

// The release the launcher leads into, when it leads into one of the installation's: the files that
// an older installer put in place serve nothing any more.
std::optional<stdfs::path> release_of_launcher(const stdfs::path& prefix, const stdfs::path& installation) {
  std::error_code error;
  if (!stdfs::is_symlink(stdfs::symlink_status(prefix / fs::kLauncher, error))) return std::nullopt;
  const auto program = stdfs::canonical(prefix / fs::kLauncher, error);
  if (error) return std::nullopt;
  const auto releases = stdfs::canonical(installation / fs::kReleasesDir, error);
  const auto release = fs::release_of_program(program);
  if (error || !release || release->parent_path() != releases) return std::nullopt;
  return release;
}

// Links that the installer stages beside the link it replaces, under fixed names: one that a kill
// left is removed, and only when it is a link.
void remove_staged_links(const stdfs::path& prefix, const stdfs::path& installation) {
  std::vector<stdfs::path> staged{installation / kStagedCurrentLink};
  for (const auto stable : kStablePaths) {
    const auto path = prefix / stable;
    staged.push_back(path.parent_path() / ("." + path.filename().string() + std::string(kStagedLinkSuffix)));
  }
  for (const auto& link : staged) {
    std::error_code error;
    if (stdfs::is_symlink(stdfs::symlink_status(link, error))) stdfs::remove(link, error);
  }
}

// Reads the file through a descriptor opened without following a link, handing each piece to `take`;
// false when it cannot be read.
template <typename Take>
bool read_pieces(const stdfs::path& file, Take&& take) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    const auto got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) return true;
    take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

// The file's digest, hashed piece by piece: an old map is never held in memory whole.
std::optional<std::string> digest_of(const stdfs::path& file) {
  crypto::Sha256 hash;
  if (!read_pieces(file, [&](std::string_view piece) { hash.update(piece); })) return std::nullopt;
  return hash.finish_hex();
}

std::optional<std::string> content_of(const stdfs::path& file) {
  std::string content;
  if (!read_pieces(file, [&](std::string_view piece) { content.append(piece); })) return std::nullopt;
  return content;
}

bool is_digest(std::string_view name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The list the installer of files in place wrote for a release of this tree: every file and link
// outside the resources, by its relative path, in byte order, one a line.
std::string in_place_file_list(const stdfs::path& release) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = stdfs::recursive_directory_iterator(release, error); !error && it != stdfs::end(it);
       it.increment(error)) {
    const auto relative = it->path().lexically_relative(release).string();
    const bool resource = relative.starts_with(std::string(kInPlaceResources) + "/");
    const bool record = std::ranges::find(kInstallerRecords, relative) != kInstallerRecords.end();
    if (resource || record || stdfs::is_directory(it->symlink_status())) continue;
    files.push_back(relative);
  }
  std::sort(files.begin(), files.end());
  std::string list;
  for (const auto& file : files) list += file + "\n";
  return list;
}

// Whether the file at `relative` below the prefix holds what the installer of files in place wrote
// there, as far as this release (its tree at `release`) can tell: a map named by its digest, the
// file list this release's tree gives, or the content of this release's own file of that name.
bool written_in_place(const stdfs::path& prefix, const stdfs::path& relative, const stdfs::path& release) {
  const auto file = prefix / relative;
  const auto name = relative.filename().string();
  if (relative.parent_path() == kInPlaceMaps && name.ends_with(kMapSuffix)) {
    const auto stem = std::string_view(name).substr(0, name.size() - kMapSuffix.size());
    if (is_digest(stem)) return digest_of(file) == stem;
  }
  if (relative == kInPlaceFileList) return content_of(file) == in_place_file_list(release);
  // Files of different sizes differ: neither is read.
  const auto size = fs::plain_file_len(file);
  if (!size || size != fs::plain_file_len(release / relative)) return false;
  const auto digest = digest_of(file);
  return digest && digest == digest_of(release / relative);
}

// Of the directories where the installer of files in place wrote, the files it wrote go; then each
// of those directories that is empty, deepest first.
bool remove_in_place_files(const stdfs::path& prefix, const stdfs::path& installation) {
  const auto release = release_of_launcher(prefix, installation);
  if (!release) return false;
  bool any = false;
  for (const auto directory : kInPlaceDirectories) {
    const auto top = prefix / directory;
    if (!is_real_directory(top)) continue;
    std::vector<stdfs::path> directories{top};
    std::error_code error;
    for (auto it = stdfs::recursive_directory_iterator(top, error); !error && it != stdfs::end(it);
         it.increment(error)) {
      const auto kind = it->symlink_status();
      if (stdfs::is_directory(kind)) {
        directories.push_back(it->path());
      } else if (stdfs::is_regular_file(kind) &&
                 written_in_place(prefix, it->path().lexically_relative(prefix), *release)) {
        any = ::unlink(it->path().c_str()) == 0 || any;
      }
    }
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) any = ::rmdir(it->c_str()) == 0 || any;
  }
  return any;
}

}  // namespace

void hold_running_release(const stdfs::path& program) {
  const auto release = fs::release_of_program(program);
  if (!release) return;
  Descriptor held = open_directory(*release);
  // Kept open until the process ends; a lock that cannot be had leaves the release unguarded.
  if (try_lock(held, LOCK_SH)) (void)held.release();
}

CleanedInstallation clean_installation(const stdfs::path& prefix) {
  CleanedInstallation cleaned;
  const auto installation = prefix / fs::kInstallationDir;
  if (!is_real_directory(installation)) return cleaned;
  Descriptor lock(::open((installation / kInstallationLockName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!try_lock(lock, LOCK_EX)) return cleaned;  // an installer is at work, or the lock is missing
  cleaned.releases_removed = remove_unnamed_releases(installation);
  remove_staged_links(prefix, installation);
  cleaned.in_place_files = remove_in_place_files(prefix, installation);
  return cleaned;
}

}  // namespace tolvenmark::updates
