#include "platform/fs/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace tolvenmark::fs {

namespace {

using PathResult = std::expected<std::filesystem::path, std::string>;

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

PathResult home_dir() {
  if (auto home = absolute_from_env("HOME")) return *home;
  // No usable HOME (a service started without one): the password database still knows it.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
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
  return *home / below_home;
}

}  // namespace

PathResult local_data_dir(std::string_view identifier) {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / identifier;
}

PathResult log_dir(std::string_view identifier) {
  auto data = local_data_dir(identifier);
  if (!data) return data;
  return *data / "logs";
}

PathResult config_dir(std::string_view identifier) {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / identifier;
}

PathResult runtime_dir() {
  if (auto dir = absolute_from_env("XDG_RUNTIME_DIR")) return *dir;
  return std::unexpected(std::string("XDG_RUNTIME_DIR is not set to an absolute path"));
}

PathResult resource_dir() {
  if (const char* override_dir = std::getenv("TOLVENMARK_RESOURCE_DIR"); override_dir != nullptr && *override_dir != '\0') {
    std::error_code error;
    auto path = std::filesystem::absolute(override_dir, error);
    if (error) return std::unexpected(fmt::format("cannot resolve TOLVENMARK_RESOURCE_DIR {}: {}", override_dir, error.message()));
    return path;
  }
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("cannot read /proc/self/exe: {}", error.message()));
  return executable.parent_path();
}

}  // namespace tolvenmark::fs
