// The local pages compiled into the program: ten files kept Brotli-compressed in memory and
// decompressed per request, the five script hashes of the pages' policy, and per-page hash lists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenmark::local_pages {

class EmbeddedPages {
 public:
  using PageMap = std::map<std::string, std::span<const unsigned char>, std::less<>>;
  using HashMap = std::map<std::string, std::vector<std::string>, std::less<>>;

  EmbeddedPages(PageMap pages, std::vector<std::string> script_hashes, HashMap page_hashes);

  // The file's plain bytes, decompressed afresh; nothing for an unknown key or a broken stream.
  std::optional<std::string> get(std::string_view key) const;
  // The five script hashes followed by the page's own list.
  std::vector<std::string> hashes(std::string_view key) const;

  const PageMap& pages() const { return pages_; }
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  const HashMap& page_hashes() const { return page_hashes_; }

 private:
  PageMap pages_;
  std::vector<std::string> script_hashes_;
  HashMap page_hashes_;
};

// The record made from the build's generated tables; what `main` hands to build_app_context.
EmbeddedPages make_embedded_pages();

// Decompresses one Brotli stream; nothing when it is not a complete, valid stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);

}  // namespace tolvenmark::local_pages
