/*
 * Parses and orders semantic version strings. parse_version first cuts off the build part after
 * the first '+', then the pre-release part after the first '-' of what remains. It then requires
 * exactly three numeric core fields. compare_versions applies precedence to the parsed Version and
 * ignores the build part.
 */
#include "platform/text/version.h"

#include <algorithm>
#include <charconv>

namespace tolvenmark::text {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view text) {
  // Only "0" itself may start with a zero. from_chars fails on values above the uint64 maximum, so
  // "18446744073709551616" yields nothing.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, for example "1..2" gives "1", "", "2", so that is_identifier and number
// can reject empty identifiers.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  // The build is cut off first, so a '-' inside it stays there: "1.0.0-rc.1+b-2" has pre "rc", "1"
  // and build "b-2". A pre-release itself may contain '-': in "1.0.0-x-y" the pre is "x-y".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    for (auto part : split(build, '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const auto minus = text.find('-'); minus != std::string_view::npos) {
    for (auto part : split(text.substr(minus + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
      if (is_digits(part) && !number(part)) return std::nullopt;  // numeric identifiers have no leading zero
      version.pre.emplace_back(part);
    }
    text = text.substr(0, minus);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  // A release outranks its own pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool x_numeric = is_digits(x);
    const bool y_numeric = is_digits(y);
    // Numeric identifiers compare by value, so "2" sorts before "10".
    if (x_numeric && y_numeric) {
      if (auto order = *number(x) <=> *number(y); order != 0) return order;
    } else if (x_numeric != y_numeric) {
      // A numeric identifier sorts before an alphanumeric one.
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto order = x.compare(y) <=> 0; order != 0) {
      return order;
    }
  }
  // When all shared identifiers are equal, the longer list is greater: 1.0.0-alpha is less than
  // 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace tolvenmark::text
