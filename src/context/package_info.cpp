/*
 * Parses semantic-version text into a SemVer. It peels off the build metadata after the first '+',
 * then the pre-release after the first '-', and reads the three dot-separated numbers that are
 * left.
 */
#include "src/context/package_info.h"

#include <charconv>

namespace tolvenmark::context {

namespace {

// Accepts one or more non-empty dot-separated parts made of ASCII letters, digits and '-'. "rc.1"
// passes, while "rc..1", ".rc" and "rc." fail on an empty part.
bool is_identifier_text(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view text) {
  // Leading zeros are refused ("01"), while a lone "0" is allowed. A value too large for 64 bits,
  // or a trailing non-digit, makes from_chars fail the match.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!is_identifier_text(version.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto minus = text.find('-'); minus != std::string_view::npos) {
    version.pre = std::string(text.substr(minus + 1));
    if (!is_identifier_text(version.pre)) return std::nullopt;
    text = text.substr(0, minus);
  }
  auto first = text.find('.');
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, first));
  auto minor = number(text.substr(first + 1, second - first - 1));
  auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace tolvenmark::context
