// Where a program's installation is, from the program's own path. An installer puts every release
// into a directory of its own, <prefix>/lib/tolvenmark/releases/<release>/, records the prefix in
// it (the file installed-prefix), and starts the client through <prefix>/bin/tolvenmark, a link
// through <prefix>/lib/tolvenmark/current into the release that runs. The kernel names a running
// program by its real path, inside its release; restarts and updates go by the stable paths, so
// that they reach the release installed now.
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
// In a release directory: the prefix the installer installed it under, the absolute path's bytes
// without a line end.
inline constexpr std::string_view kInstalledPrefixFile = "installed-prefix";

// The release a program runs from: its directory as the kernel names it (the real path), and the
// prefix of its installation.
struct InstalledRelease {
  std::filesystem::path directory;
  std::filesystem::path prefix;
};

// The release a program at `program` (a real path) runs from, when it runs from one. The prefix its
// release records counts only when <prefix>/lib/tolvenmark/releases/<release> is that very
// directory (the same file system and inode), whatever links lie on that way; otherwise the
// program's path must have that form itself.
std::optional<InstalledRelease> release_of_program(const std::filesystem::path& program);

// The prefix of the installation a program at `program` belongs to: for a program in a release,
// its release's prefix; otherwise the parent of the program's directory (the build tree, or an
// installation of files in place).
std::filesystem::path prefix_of_program(const std::filesystem::path& program);

// What starts the installed client again: the launcher of the installation a program in a release
// belongs to, when it is there; otherwise the program itself.
std::filesystem::path launcher_of_program(const std::filesystem::path& program);

// Whether `a` and `b` name the same file, links followed: the same file system and inode.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tolvenmark::fs
