// Semantic versions (semver.org 2.0.0) as the release manifest and the running client spell them:
// "MAJOR.MINOR.PATCH", an optional "-" pre-release and an optional "+" build part, no leading "v".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenmark::text {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // the dot-separated pre-release identifiers
  std::string build;             // ignored by the order
};

// Nothing when the text is not a semantic version (leading zeros, empty identifiers, other signs).
std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: a pre-release sorts before its release; the build part is ignored.
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace tolvenmark::text
