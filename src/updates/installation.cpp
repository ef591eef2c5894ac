#include "src/updates/installation.h"

#include <dirent.h>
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

#include "platform/fs/installation.h"
#include "platform/fs/plain_file.h"
#include "src/updates/file_digest.h"
#include "src/updates/replaceable.h"
#include "src/updates/trusted_path.h"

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


bool try_lock(const Descriptor& fd, int kind) { return fd.get() >= 0 && ::flock(fd.get(), kind | LOCK_NB) == 0; }

bool is_real_directory(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_directory(stdfs::symlink_status(path, error));
}

// A directory entry of `parent` opened as a directory without following a link.
Descriptor open_directory_at(int parent, const char* name) {
  return Descriptor(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in an open directory, read through a descriptor of its own.
std::vector<std::string> names_in(int directory) {
  std::vector<std::string> names;
  const int listed = ::dup(directory);
  if (listed < 0) return names;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return names;
  }
  while (const auto* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(entries);
  return names;
}

// Empties the open directory `directory` and then removes its entry `name` from `parent`; every
// step goes through descriptors and never follows a link, so a link in the tree goes as a link.
bool remove_tree_at(int parent, const std::string& name, int directory) {
  for (const auto& entry : names_in(directory)) {
    struct stat info {};
    if (::fstatat(directory, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      const auto child = open_directory_at(directory, entry.c_str());
      if (child.get() >= 0) (void)remove_tree_at(directory, entry, child.get());
    } else {
      ::unlinkat(directory, entry.c_str(), 0);
    }
  }
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// Release directories that `current` does not lead to go, each under an exclusive lock that a client
// running from it (holding a shared one) keeps it from. The releases directory is opened without
// following a link and read through its descriptor; `current` is judged by the directory it leads
// to, whatever its text.
int remove_unnamed_releases(int installation) {
  const auto releases = open_directory_at(installation, std::string(fs::kReleasesDir).c_str());
  struct stat info {};
  if (releases.get() < 0 || ::fstat(releases.get(), &info) != 0 ||
      !trusted_owner_and_mode(info.st_uid, info.st_gid, info.st_mode)) {
    return 0;
  }
  struct stat named {};
  const bool has_named = ::fstatat(installation, std::string(fs::kCurrentLink).c_str(), &named, 0) == 0;
  int removed = 0;
  for (const auto& name : names_in(releases.get())) {
    if (::fstatat(releases.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (has_named && info.st_dev == named.st_dev && info.st_ino == named.st_ino) continue;
    const auto held = open_directory_at(releases.get(), name.c_str());
    if (!try_lock(held, LOCK_EX)) continue;
    removed += remove_tree_at(releases.get(), name, held.get()) ? 1 : 0;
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
  if (error || !release || release->directory.parent_path() != releases) return std::nullopt;
  return release->directory;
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

std::optional<std::string> content_of(const stdfs::path& file) {
  std::string content;
  if (!read_pieces(file, [&](std::string_view piece) { content.append(piece); })) return std::nullopt;
  return content;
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
    if (is_digest_name(stem)) return file_digest(file) == stem;
  }
  if (relative == kInPlaceFileList) return content_of(file) == in_place_file_list(release);
  // Files of different sizes differ: neither is read.
  const auto size = fs::plain_file_len(file);
  if (!size || size != fs::plain_file_len(release / relative)) return false;
  const auto digest = file_digest(file);
  return digest && digest == file_digest(release / relative);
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
  // The directory the kernel names, whatever the links that lead to it from the prefix.
  const auto release = fs::release_of_program(program);
  if (!release) return;
  Descriptor held(::open(release->directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Kept open until the process ends; a lock that cannot be had leaves the release unguarded.
  if (try_lock(held, LOCK_SH)) (void)held.release();
}

CleanedInstallation clean_installation(const stdfs::path& prefix) {
  CleanedInstallation cleaned;
  // Nothing is removed in a place that another user's link or directory leads to.
  const auto installation = trusted_path(prefix / fs::kInstallationDir, TrustedKind::directory);
  if (!installation) return cleaned;
  const auto lock_file = trusted_path(*installation / kInstallationLockName, TrustedKind::file);
  if (!lock_file) return cleaned;
  Descriptor lock(::open(lock_file->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!try_lock(lock, LOCK_EX)) return cleaned;  // an installer is at work
  const Descriptor directory(::open(installation->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) return cleaned;
  cleaned.releases_removed = remove_unnamed_releases(directory.get());
  remove_staged_links(prefix, *installation);
  cleaned.in_place_files = remove_in_place_files(prefix, *installation);
  return cleaned;
}

}  // namespace tolvenmark::updates
