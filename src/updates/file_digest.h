// The SHA-256 of a file read piece by piece through a descriptor opened without following a link:
// a large map is never held in memory whole, and a link is no file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvenmark::updates {

// 64 lower-case hexadecimal digits; none when the file cannot be read.
std::optional<std::string> file_digest(const std::filesystem::path& file);

// Whether `name` has the form of such a digest.
bool is_digest_name(std::string_view name);

}  // namespace tolvenmark::updates
