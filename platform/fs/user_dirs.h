// The per-user directories of the client, named after its identifier, and the installation's
// resource directory. Only runtime_dir and private_dir create a directory; callers create what
// they write into.
//
//   auto logs = tolvenmark::fs::log_dir();   // ~/.local/share/com.tolvenmark.desktop/logs
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvenmark::fs {

inline constexpr std::string_view kAppIdentifier = "com.tolvenmark.desktop";

// $XDG_DATA_HOME (or ~/.local/share) / identifier. A relative XDG value is ignored, as the XDG
// base-directory rules require.
std::expected<std::filesystem::path, std::string> local_data_dir(std::string_view identifier = kAppIdentifier);

// local_data_dir / "logs".
std::expected<std::filesystem::path, std::string> log_dir(std::string_view identifier = kAppIdentifier);

// $XDG_CONFIG_HOME (or ~/.config) / identifier.
std::expected<std::filesystem::path, std::string> config_dir(std::string_view identifier = kAppIdentifier);

// $XDG_CACHE_HOME (or ~/.cache) / identifier.
std::expected<std::filesystem::path, std::string> cache_dir(std::string_view identifier = kAppIdentifier);

// The per-user directory for sockets and locks: $XDG_RUNTIME_DIR when it is a directory of this
// user with mode 0700, or, in sessions that set none (su, some ssh and minimal sessions) or set one
// that is not private, cache_dir / "runtime", made private with private_dir.
std::expected<std::filesystem::path, std::string> runtime_dir(std::string_view identifier = kAppIdentifier);

// Creates `path` (and its missing parents) and makes sure it is a directory of this user that
// nobody else may enter (0700): a directory of another user, or a link, is refused.
std::expected<std::filesystem::path, std::string> private_dir(const std::filesystem::path& path);

// Where an installation keeps its resources, relative to the directory of its executable:
// "../share/tolvenmark" for the GNU layout (bin/ beside share/), as the build configured it. The
// build tree uses the same layout, so one rule serves both.
std::string_view resource_dir_from_executable();

// $TOLVENMARK_RESOURCE_DIR when set (tests), otherwise resource_dir_from_executable() from the
// directory of the running executable.
std::expected<std::filesystem::path, std::string> resource_dir();

// Where the running executable was started from. A file replaced since is named as the kernel
// marks it, " (deleted)", without that mark: the path then names what is installed there now.
std::expected<std::filesystem::path, std::string> executable_path();
// Whether `file` is the running executable itself, not a file put in its place since it started.
bool is_running_executable(const std::filesystem::path& file);

// The installation's top directory (the prefix) of the running executable (installation.h).
std::expected<std::filesystem::path, std::string> installation_prefix();

}  // namespace tolvenmark::fs
