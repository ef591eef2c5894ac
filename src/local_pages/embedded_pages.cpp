/*
 * Keeps the compressed pages as spans keyed by path and decodes them only on request.
 * make_embedded_pages copies the generated tables into an EmbeddedPages record whose std::less<>
 * maps accept string_view lookups without building a string. get finds the span and passes it to
 * brotli_decompress, so each call decodes afresh and nothing decoded is cached.
 */
#include "src/local_pages/embedded_pages.h"

#include <brotli/decode.h>

#include <memory>

#include "src/local_pages/embedded_data.h"

namespace tolvenmark::local_pages {

namespace {
// No page comes near this; a stream that claims more is not one of ours.
constexpr std::size_t kMaxPlainSize = 16u << 20;
}  // namespace

// Decodes in 16 KiB chunks and stops once the total passes kMaxPlainSize, so a stream that keeps
// expanding costs at most one chunk beyond the 16 MiB cap.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::uint8_t buffer[16384];
  while (true) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out,
                                                nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (out.size() > kMaxPlainSize) return std::nullopt;
    // Success with input left over means bytes follow the end of the stream, and that is refused
    // too.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(out) : std::nullopt;
    // The chunk was filled; loop to drain more output through the same buffer.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the stream ended early
  }
}

EmbeddedPages::EmbeddedPages(PageMap pages, std::vector<std::string> script_hashes, HashMap page_hashes)
    : pages_(std::move(pages)), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {}

std::optional<std::string> EmbeddedPages::get(std::string_view key) const {
  auto found = pages_.find(key);
  if (found == pages_.end()) return std::nullopt;
  return brotli_decompress(found->second);
}

std::vector<std::string> EmbeddedPages::hashes(std::string_view key) const {
  std::vector<std::string> all = script_hashes_;
  if (auto own = page_hashes_.find(key); own != page_hashes_.end()) {
    all.insert(all.end(), own->second.begin(), own->second.end());
  }
  return all;
}

EmbeddedPages make_embedded_pages() {
  EmbeddedPages::PageMap pages;
  // The map holds spans, not copies, so the table bytes must outlive the record; a repeated path
  // would keep its first entry.
  for (const auto& file : embedded::kFiles) pages.emplace(std::string(file.path), file.data);
  std::vector<std::string> hashes(embedded::kScriptHashes.begin(), embedded::kScriptHashes.end());
  // The three HTML pages have lists, all empty, so hashes gives them only the five script hashes.
  EmbeddedPages::HashMap page_hashes{{"/index.html", {}}, {"/library.html", {}}, {"/startup.html", {}}};
  return EmbeddedPages(std::move(pages), std::move(hashes), std::move(page_hashes));
}

}  // namespace tolvenmark::local_pages
