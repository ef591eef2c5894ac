// Whether an installation can be replaced, asked before the client ends for the installer: once it
// has ended, nothing is left to tell the user that the installer could not write.
//
//   TM_TRY_VOID(check_replaceable(prefix, unpacked_size(package.bytes())));
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/base/result.h"

namespace tolvenmark::updater {

// The list of an installation's files outside its resource directory, inside the resource
// directory (the installer writes it; the next release's installer removes what it no longer ships).
inline constexpr std::string_view kInstalledFilesName = "installed-files";

// The size a self-extracting package unpacks to: its gzip stream's recorded size, or the package's
// own size when that is larger or no gzip trailer can be read.
std::uint64_t unpacked_size(std::span<const std::uint8_t> package);

// The installer stages the new release beside the installation and renames its files into place:
// the prefix and every directory of an installed file (the resource directory, and those the file
// list names) must be directories this process may change, the prefix must take a new entry, and
// its file system must have room for `needed_bytes`. A prefix that does not exist yet is made by
// the installer: its nearest existing parent must then be writable.
Result<void> check_replaceable(const std::filesystem::path& prefix, std::uint64_t needed_bytes);

}  // namespace tolvenmark::updater
