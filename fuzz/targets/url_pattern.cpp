// URL Pattern construction and matching. The first byte picks how the pattern is built (its value
// modulo 3): '0' case-sensitively against a base URL, '1' ignoring case against that base, '2' as a
// remote-page pattern. The rest: the first line is a constructor string, what follows a URL or,
// when that does not parse, the pathname of a dictionary input on the same base.
//
// Fuzzing builds the pattern one way per run, because each way costs a whole compilation while
// sharing nearly all of its code: the fuzzer reaches every way through the first byte at a third
// of the cost. (A way that took all three would soon fill the corpus, since such inputs reach the
// most.) Replaying an input builds it every way.
#include <cstdint>
#include <string_view>

#include "fuzz/replay.h"
#include "platform/url/pattern.h"
#include "platform/url/url.h"

namespace {

using namespace tolvenmark::url;

using tolvenmark::fuzz::kReplay;

constexpr std::string_view kBase = "https://site.example/base/";

void match(const UrlPattern& pattern, std::string_view input) {
  for (std::size_t c = 0; c < kPatternComponentCount; ++c) (void)pattern.pattern_text(static_cast<PatternComponent>(c));
  if (auto url = parse(input)) {
    (void)pattern.exec(*url);
  } else {
    // Against the same base as the pattern, so that the components before the pathname match and
    // the pathname's matcher runs.
    UrlPatternInit init;
    init[PatternComponent::pathname] = std::string(input);
    init.base_url = std::string(kBase);
    (void)pattern.exec(init);
  }
}

void against_base(std::string_view pattern_text, std::string_view input, bool ignore_case) {
  auto pattern = UrlPattern::create(pattern_text, kBase, {.ignore_case = ignore_case});
  if (pattern) match(*pattern, input);
}

void as_remote(std::string_view pattern_text, std::string_view input) {
  auto remote = parse_remote_url_pattern(pattern_text);
  if (remote) match(remote->pattern, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto line_end = text.find('\n');
  const std::string_view pattern_text = text.substr(0, line_end);
  const std::string_view input = line_end == std::string_view::npos ? std::string_view{} : text.substr(line_end + 1);

  const unsigned way = data[0] % 3;
  if (way == 0 || kReplay) against_base(pattern_text, input, false);
  if (way == 1 || kReplay) against_base(pattern_text, input, true);
  if (way == 2 || kReplay) as_remote(pattern_text, input);
  return 0;
}
