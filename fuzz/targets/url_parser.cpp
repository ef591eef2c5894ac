// The URL parser on any text, alone and against a base; what it accepts serialises to text that
// parses back to the same URL.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvenmark::url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const Url base = *parse("https://user:pass@site.example:8443/a/b/c?q=1#frag");
  for (const Url* against : {static_cast<const Url*>(nullptr), &base}) {
    auto url = parse(text, against);
    if (!url) continue;
    const std::string href = url->href();
    auto again = parse(href);
    if (!again || again->href() != href) std::abort();
    (void)url->origin();
    (void)file_url_to_path(*url);
  }
  return 0;
}
