#include "platform/fs/installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string>
#include <system_error>

namespace tolvenmark::fs {

namespace {

namespace stdfs = std::filesystem;

// <prefix>/lib/tolvenmark/releases/<release>/bin/<program>: the prefix, when the path has that form.
std::optional<stdfs::path> release_prefix(const stdfs::path& program) {
  const auto bin = program.parent_path();
  const auto release = bin.parent_path();
  const auto releases = release.parent_path();
  const auto installation = releases.parent_path();
  const auto prefix = installation.parent_path().parent_path();
  if (bin.filename() != "bin" || release.filename().empty() || releases.filename() != kReleasesDir ||
      prefix / kInstallationDir != installation) {
    return std::nullopt;
  }
  return prefix;
}

// The prefix a release directory records, read without following a link; none when it records
// none or something that is no absolute path.
std::optional<stdfs::path> recorded_prefix(const stdfs::path& release) {
  const auto file = release / kInstalledPrefixFile;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, PATH_MAX + 1> buffer{};
  std::string text;
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0 && text.size() <= PATH_MAX;) {
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (text.empty() || text.size() > PATH_MAX || text.front() != '/' || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return stdfs::path(text);
}

}  // namespace

bool same_file(const stdfs::path& a, const stdfs::path& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::optional<InstalledRelease> release_of_program(const stdfs::path& program) {
  const auto bin = program.parent_path();
  const auto directory = bin.parent_path();
  if (bin.filename() != "bin" || directory.filename().empty()) return std::nullopt;
  // The installer's own record, when the installation's path leads to this very directory: a
  // linked lib, lib/tolvenmark or releases leaves the release where the kernel names it.
  if (auto prefix = recorded_prefix(directory)) {
    if (same_file(*prefix / kInstallationDir / kReleasesDir / directory.filename(), directory)) {
      return InstalledRelease{.directory = directory, .prefix = std::move(*prefix)};
    }
  }
  if (auto prefix = release_prefix(program)) return InstalledRelease{.directory = directory, .prefix = *prefix};
  return std::nullopt;
}

stdfs::path prefix_of_program(const stdfs::path& program) {
  if (auto release = release_of_program(program)) return release->prefix;
  return program.parent_path().parent_path();
}

stdfs::path launcher_of_program(const stdfs::path& program) {
  auto release = release_of_program(program);
  if (!release) return program;
  std::error_code error;
  const auto launcher = release->prefix / kLauncher;
  return stdfs::exists(launcher, error) ? launcher : program;
}

}  // namespace tolvenmark::fs
