/*
 * Writes one object file through a temporary file made in the target's own directory: create,
 * write, sync, then persist onto the target. A failure is reported with the step it happened in
 * and the system's text, and any early return drops the unpersisted temporary file, so the old
 * target stays as it was.
 */
#include "src/map_assets/library/object_copy.h"

#include "platform/fs/temp_file.h"
#include "src/map_assets/store.h"

namespace tolvenmark::map_assets {

std::expected<void, CopyFailure> write_object_copy(const std::filesystem::path& directory,
                                                   const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> content) {
  // The temporary file removes itself when it goes out of scope unpersisted.
  auto temp = tolvenmark::fs::TempFile::create(directory, kTempObjectPrefix);
  if (!temp) return std::unexpected(CopyFailure{CopyStep::create, std::move(temp.error())});
  if (auto written = temp->write(content); !written)
    return std::unexpected(CopyFailure{CopyStep::write, std::move(written.error())});
  if (auto flushed = temp->sync(); !flushed)
    return std::unexpected(CopyFailure{CopyStep::flush, std::move(flushed.error())});
  // The rename is tried only after a successful sync, so the target's name never lands on
  // unflushed bytes.
  if (auto moved = temp->persist(target); !moved)
    return std::unexpected(CopyFailure{CopyStep::move, std::move(moved.error())});
  return {};
}

}  // namespace tolvenmark::map_assets
