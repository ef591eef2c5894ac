#include "src/updates/installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs/installation.h"
#include "src/updates/replaceable.h"

namespace tolvenmark::updates {

namespace {

namespace stdfs = std::filesystem;

// What an installer of files in place left under the prefix besides its launcher, desktop entry,
// icon and metadata (which the stable links have replaced): named here, never read from its list.
constexpr std::array<std::string_view, 2> kInPlaceDirectories = {"share/tolvenmark", "lib/tolvenmark/web-process"};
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

// The launcher leads into one of the installation's releases: the files that an older installer put
// in place serve nothing any more.
bool launcher_leads_into(const stdfs::path& prefix, const stdfs::path& installation) {
  std::error_code error;
  if (!stdfs::is_symlink(stdfs::symlink_status(prefix / fs::kLauncher, error))) return false;
  const auto program = stdfs::canonical(prefix / fs::kLauncher, error);
  if (error) return false;
  const auto releases = stdfs::canonical(installation / fs::kReleasesDir, error);
  return !error && fs::release_of_program(program) && program.parent_path().parent_path().parent_path() == releases;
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

bool remove_in_place_files(const stdfs::path& prefix, const stdfs::path& installation) {
  if (!launcher_leads_into(prefix, installation)) return false;
  bool any = false;
  for (const auto directory : kInPlaceDirectories) {
    const auto path = prefix / directory;
    if (!is_real_directory(path)) continue;
    remove_tree(path);
    any = true;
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
