// URL Pattern construction and matching: the first line is a constructor string, the rest a URL or,
// when that does not parse, the pathname of a dictionary input.
#include <cstdint>
#include <string_view>

#include "platform/url/pattern.h"
#include "platform/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvenmark::url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto line_end = text.find('\n');
  const std::string_view pattern_text = text.substr(0, line_end);
  const std::string_view input = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1);

  for (bool ignore_case : {false, true}) {
    auto pattern = UrlPattern::create(pattern_text, "https://site.example/base/", {.ignore_case = ignore_case});
    if (!pattern) continue;
    for (std::size_t c = 0; c < kPatternComponentCount; ++c) (void)pattern->pattern_text(static_cast<PatternComponent>(c));
    if (auto url = parse(input)) {
      (void)pattern->exec(*url);
    } else {
      UrlPatternInit init;
      init[PatternComponent::pathname] = std::string(input);
      (void)pattern->exec(init);
    }
  }
  (void)parse_remote_url_pattern(pattern_text);
  return 0;
}
