// Writing a verified map file into a store directory the way every copy of the library is written:
// a temporary file ".tmp" and six random characters beside the target, flushed to the disk and
// then moved onto the target in one rename, so that a reader sees the old file or the whole new one
// and never an object file's name on a half-written file. Blocking: callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tolvenmark::map_assets {

// The step that failed, for callers that answer each with their own text.
enum class CopyStep { create, write, flush, move };

struct CopyFailure {
  CopyStep step;
  std::string text;  // the system's description
};

// Writes `content` to `target` in `directory` (which must exist), replacing what is there. The
// temporary file is gone after a failure.
std::expected<void, CopyFailure> write_object_copy(const std::filesystem::path& directory,
                                                   const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> content);

}  // namespace tolvenmark::map_assets
