// The tables that tools/embed_pages generates from dist/ at build time.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace tolvenmark::local_pages::embedded {

struct CompressedFile {
  std::string_view path;                // "/startup.html"
  std::span<const unsigned char> data;  // Brotli stream
  std::size_t plain_size;
};

inline constexpr std::size_t kFileCount = 10;
inline constexpr std::size_t kScriptCount = 5;

extern const std::array<CompressedFile, kFileCount> kFiles;  // sorted by path
// "'sha256-...'" of each script, in the order of the script names.
extern const std::array<std::string_view, kScriptCount> kScriptHashes;
// Uncompressed copies of the two files the program uses as text.
extern const std::string_view kInjectedScript;
extern const std::string_view kMapCatalog;

}  // namespace tolvenmark::local_pages::embedded
