// Whether an installation can be replaced, asked before the client ends for the installer: once it
// has ended, nothing is left to tell the user that the installer could not write.
//
//   TM_TRY_VOID(check_replaceable(prefix, bytes_to_write(package.bytes(), prefix)));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/base/result.h"

namespace tolvenmark::updates {

// The paths below the prefix that the installer keeps pointing into the release that runs, each a
// link replaced by one rename: the launcher, the desktop entry, the icon in each size and the metadata.
inline constexpr std::array<std::string_view, 8> kStablePaths = {
    "bin/tolvenmark",
    "share/applications/com.tolvenmark.desktop.desktop",
    "share/icons/hicolor/48x48/apps/com.tolvenmark.desktop.png",
    "share/icons/hicolor/128x128/apps/com.tolvenmark.desktop.png",
    "share/icons/hicolor/256x256/apps/com.tolvenmark.desktop.png",
    "share/icons/hicolor/512x512/apps/com.tolvenmark.desktop.png",
    "share/metainfo/com.tolvenmark.desktop.metainfo.xml",
    "bin/tolvenmark-uninstall",
};

// The size a self-extracting package unpacks to: its gzip stream's recorded size, or the package's
// own size when that is larger or no gzip trailer can be read.
std::uint64_t unpacked_size(std::span<const std::uint8_t> package);

// The installer unpacks the new release into a directory of its own under the prefix and points
// the links at it: the prefix, the installation's directory with its releases and the directories
// of the stable paths must resolve to trusted directories (trusted_path.h) this process may change
// (for those not made yet, their nearest existing parent), the releases directory must take a new
// entry, and its file system must have room for `needed_bytes` (bytes_to_write, install_size.h).
Result<void> check_replaceable(const std::filesystem::path& prefix, std::uint64_t needed_bytes);

}  // namespace tolvenmark::updates
