// Where a program's installation is, from the program's own path. An installer puts every release
// into a directory of its own, <prefix>/lib/tolvenmark/releases/<release>/, and starts the client
// through <prefix>/bin/tolvenmark, a link through <prefix>/lib/tolvenmark/current into the release
// that runs. The kernel names a running program by its real path, inside its release; restarts and
// updates go by the stable paths, so that they reach the release installed now.
//
//   auto prefix = fs::prefix_of_program(*fs::executable_path());   // ~/.local
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvenmark::fs {

// Below the prefix: the installation's own directory, its releases, and the link to the one that runs.
inline constexpr std::string_view kInstallationDir = "lib/tolvenmark";
inline constexpr std::string_view kReleasesDir = "releases";
inline constexpr std::string_view kCurrentLink = "current";
// The launcher, below the prefix.
inline constexpr std::string_view kLauncher = "bin/tolvenmark";

// The release directory a program at `program` (a real path) runs from, when it is one.
std::optional<std::filesystem::path> release_of_program(const std::filesystem::path& program);

// The prefix of the installation a program at `program` belongs to: for a program in a release
// directory, the prefix above it; otherwise the parent of the program's directory (the build tree,
// or an installation of files in place).
std::filesystem::path prefix_of_program(const std::filesystem::path& program);

// What starts the installed client again: the launcher of the installation a program in a release
// belongs to, when it is there; otherwise the program itself.
std::filesystem::path launcher_of_program(const std::filesystem::path& program);

}  // namespace tolvenmark::fs
