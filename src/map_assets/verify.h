// Verification of stored copies, and the metadata-only probes of the store directories. All of
// these block on file I/O: callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/fs/sealed_bytes.h"
#include "src/map_assets/asset.h"

namespace tolvenmark::map_assets {

using Bytes = tolvenmark::Bytes;
// A verified map file's content: held once, in a sealed memory file, and handed on by moving. The
// page is given that file itself, so what it sees is what was hashed, however the stored copy
// changes afterwards.
using Content = tolvenmark::fs::SealedBytes;

// The length of `path` when the path itself (links not followed) is a plain file; nothing for a
// directory, a symbolic link or anything that cannot be examined.
std::optional<std::uint64_t> plain_file_len(const std::filesystem::path& path);

// Total length of the plain files in `directory` named like object files; 0 when it cannot be listed.
std::uint64_t sum_object_files(const std::filesystem::path& directory);

// How a verification's reads treat the system's page cache.
enum class CacheUse {
  keep,  // as any read: the pages read stay cached (a load reads what the page will want again)
  // The pages that this read brought into the cache are dropped again as it goes; pages that were
  // cached before it stay. For background checks of whole stores, which would otherwise push
  // hundreds of megabytes of the user's cached files out at every start.
  leave_as_found,
};

// Why a check gave no content.
enum class CopyFault {
  not_good,  // no plain file of the asset's length and digest there, or one that cannot be read
  // A good copy whose content could not be held: no memory file could be made or filled (memory
  // or file limits). Another copy would fare no better.
  not_held,
};

// The whole content of the file at `path` when it is a good copy of `asset`: a plain file of exactly
// `byteLength` bytes whose SHA-256 is `sha256`. Never writes, renames or deletes. The digest is
// taken of the very bytes that go into the sealed content, piece by piece as they are read.
// A load waits for this check: it hashes on a helper thread while this one reads and fills, unless
// `cache` is leave_as_found (a background check, which takes one thread at that thread's priority).
std::expected<Content, CopyFault> verify_cached_asset(const std::filesystem::path& path, const Asset& asset,
                                                      CacheUse cache = CacheUse::keep);

// Whether the file at `path` is a good copy of `asset`, by the same test, for callers that do not
// want the content: no memory file is made or filled.
bool is_good_copy(const std::filesystem::path& path, const Asset& asset, CacheUse cache = CacheUse::keep);

}  // namespace tolvenmark::map_assets
