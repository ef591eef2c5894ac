// How much an install of a package writes to the disk, so that the check before the hand-over asks
// for the room the installer needs and no more: a package's maps are mostly those of the release
// that runs, which the installer links into the new release instead of writing them again.
//
//   TM_TRY_VOID(check_replaceable(prefix, bytes_to_write(package.bytes(), prefix)));
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace tolvenmark::updates {

// Every file and directory the package's tree holds, each rounded up to whole blocks, except the
// maps that the installer links from the release `current` leads to (or from an installation in
// place): a map of the same name there, a plain file of this user that nobody else may write, of
// the same size, whose content is the digest its name says. A package whose tree cannot be read
// counts as its whole unpacked size.
std::uint64_t bytes_to_write(std::span<const std::uint8_t> package, const std::filesystem::path& prefix);

}  // namespace tolvenmark::updates
