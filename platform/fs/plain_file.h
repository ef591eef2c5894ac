// The plain-file test that looks at a path itself, never at what a link points to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tolvenmark::fs {

// The length of the regular file at `path`, or nothing when the path cannot be examined or is
// anything else: a symbolic link (whatever it points to, dangling or not), a directory, a device,
// a pipe or a socket. Reads metadata only.
std::optional<std::uint64_t> plain_file_len(const std::filesystem::path& path);

}  // namespace tolvenmark::fs
