// The client's side of an installation made by the installer (packaging/installer_header.sh): the
// releases in directories of their own under the prefix, one link naming the release that runs
// (platform/fs/installation.h), and a lock file that whoever changes the installation holds.
//
//   hold_running_release(program);       // for the life of the process: its release stays
//   clean_installation(prefix);          // at start: what no link names goes
#pragma once

#include <filesystem>
#include <string_view>

namespace tolvenmark::updates {

// In the installation's directory: the file whose exclusive lock (flock) whoever changes the
// installation holds, the installer for its whole run and the start-up clean-up for its own.
inline constexpr std::string_view kInstallationLockName = "lock";

// Keeps the release that `program` runs from (its release directory as the kernel names it) from being
// removed while this process lives: a shared lock on the release directory, which removers try to
// take exclusively. Nothing for a program outside a release.
void hold_running_release(const std::filesystem::path& program);

struct CleanedInstallation {
  int releases_removed = 0;    // release directories that no link named
  bool in_place_files = false;  // the files of an installation made in place, taken over since
};

// At start, when no installer runs (the lock is free; otherwise nothing is done): removes the
// release directories of the prefix that the link does not lead to (judged by the directory, not
// the link's text) and no client runs from, listed and removed through the releases directory
// opened without following a link; and, once the launcher is a link into
// one of the installation's releases, the files that an older installer had put in place in its
// resource and web-process directories, each known by its content (a map by its digest, any other
// file as the release the launcher leads into holds it), and then those directories once they are
// empty. Anything else there stays, and so do the directories that hold it. An installation
// directory or lock that is not trusted (trusted_path.h) is left alone.
CleanedInstallation clean_installation(const std::filesystem::path& prefix);

}  // namespace tolvenmark::updates
