/*
 * Resolves per-user directories from the XDG environment variables, falling back to paths below
 * the home directory. It also locates the running executable, its resources and its installation
 * prefix. Each result is a path or an error text, and a helper's error is passed on or wrapped
 * with the variable being resolved. runtime_dir takes $XDG_RUNTIME_DIR only when it is this user's
 * private directory. Otherwise it goes through private_dir, which creates a directory, checks its
 * owner and tightens its mode on a descriptor.
 */
#include "platform/fs/user_dirs.h"

#include "platform/fs/installation.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace tolvenmark::fs {

namespace {

using PathResult = std::expected<std::filesystem::path, std::string>;

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset value and an empty value are treated alike, and a relative value is ignored, so the
  // caller falls back to its default.
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

PathResult home_dir() {
  if (auto home = absolute_from_env("HOME")) return *home;
  // No usable HOME (a service started without one): the password database still knows it.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 when there is no fixed limit, and a 16384-byte buffer is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && std::filesystem::path(found->pw_dir).is_absolute()) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::unexpected(std::string("cannot find the home directory: HOME is not an absolute path"));
}

PathResult xdg_base(const char* variable, const char* below_home) {
  if (auto base = absolute_from_env(variable)) return *base;
  auto home = home_dir();
  if (!home) return std::unexpected(fmt::format("cannot resolve {}: {}", variable, home.error()));
  // With XDG_CONFIG_HOME unset and HOME=/home/a, for example, config_dir gives
  // /home/a/.config/<identifier>.
  return *home / below_home;
}

// What the base-directory rules promise of $XDG_RUNTIME_DIR: a directory of this user that nobody
// else may enter. A value that breaks the promise (a shared or foreign directory, or a link, which
// another user may point elsewhere between this look and the next) is not used: another user could
// read or take the sockets and locks kept there. Whoever uses the directory checks it again on the
// descriptor it opens; this look only chooses.
bool is_private_to_user(const std::filesystem::path& path) {
  // The mode must be exactly 0700: a 0750 directory of this user is still rejected.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 0777) == 0700;
}

PathResult executable_dir() {
  auto executable = executable_path();
  if (!executable) return executable;
  return executable->parent_path();
}

}  // namespace

PathResult executable_path() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("cannot read /proc/self/exe: {}", error.message()));
  // The kernel appends this to the link's text once the running file has been replaced or removed.
  // Cutting it turns the text back into a path.
  constexpr std::string_view kReplaced = " (deleted)";
  std::string text = executable.string();
  if (text.ends_with(kReplaced)) text.resize(text.size() - kReplaced.size());
  return std::filesystem::path(text);
}

bool is_running_executable(const std::filesystem::path& file) {
  struct stat running {}, named {};
  // Compares device and inode, so a file reached through another path, or a link to the running
  // file, still counts.
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(file.c_str(), &named) != 0) return false;
  return running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

PathResult local_data_dir(std::string_view identifier) {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / identifier;
}

PathResult log_dir(std::string_view identifier) {
  auto data = local_data_dir(identifier);
  if (!data) return data;
  // Logs live below the data directory: $XDG_DATA_HOME/<identifier>/logs.
  return *data / "logs";
}

PathResult config_dir(std::string_view identifier) {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / identifier;
}

PathResult cache_dir(std::string_view identifier) {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / identifier;
}

PathResult runtime_dir(std::string_view identifier) {
  // $XDG_RUNTIME_DIR is returned as it is, with no identifier appended, unlike the cache fallback.
  if (auto dir = absolute_from_env("XDG_RUNTIME_DIR"); dir && is_private_to_user(*dir)) return *dir;
  auto cache = cache_dir(identifier);
  if (!cache) return std::unexpected(fmt::format("XDG_RUNTIME_DIR is not set and {}", cache.error()));
  // The fallback is <cache>/<identifier>/runtime, created or tightened to 0700.
  return private_dir(*cache / "runtime");
}

PathResult private_dir(const std::filesystem::path& path) {
  std::error_code error;
  // Only the parents are made with default modes; the directory itself comes next with 0700.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), error.message()));
  // EEXIST is accepted: an existing directory is checked and tightened below instead.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", path.string(), std::system_category().message(errno)));
  }
  // Opened without following a link, so the checks and the mode change concern the same directory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("{} is not a directory: {}", path.string(), std::system_category().message(errno)));
  }
  struct stat info {};
  std::string problem;
  if (::fstat(fd, &info) != 0) {
    problem = std::system_category().message(errno);
  } else if (info.st_uid != ::getuid()) {
    problem = "it belongs to another user";
  } else if ((info.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) {
    problem = std::system_category().message(errno);
  }
  ::close(fd);
  if (!problem.empty()) return std::unexpected(fmt::format("{} cannot be made private: {}", path.string(), problem));
  return path;
}

PathResult resource_dir() {
  if (const char* override_dir = std::getenv("TOLVENMARK_RESOURCE_DIR");
      override_dir != nullptr && *override_dir != '\0') {
    std::error_code error;
    auto path = std::filesystem::absolute(override_dir, error);
    if (error)
      return std::unexpected(
          fmt::format("cannot resolve TOLVENMARK_RESOURCE_DIR {}: {}", override_dir, error.message()));
    return path;
  }
  auto directory = executable_dir();
  if (!directory) return directory;
  // lexically_normal folds '..' steps without touching the file system, so links in the path are
  // not resolved.
  return (*directory / resource_dir_from_executable()).lexically_normal();
}

std::string_view resource_dir_from_executable() { return TOLVENMARK_RESOURCES_FROM_BIN; }

PathResult installation_prefix() {
  auto executable = executable_path();
  if (!executable) return executable;
  // Only finding the executable can fail here: a program outside any release gets its directory's
  // parent.
  return prefix_of_program(*executable);
}

}  // namespace tolvenmark::fs
