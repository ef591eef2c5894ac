// The per-user directories of the client, named after its identifier, and the installation's
// resource directory. Nothing here creates a directory; callers create what they write into.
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

// $XDG_RUNTIME_DIR, the per-user directory for sockets; an error when it is not set.
std::expected<std::filesystem::path, std::string> runtime_dir();

// $TOLVENMARK_RESOURCE_DIR when set (tests, runs from the build tree), otherwise the directory of
// the running executable.
std::expected<std::filesystem::path, std::string> resource_dir();

}  // namespace tolvenmark::fs
