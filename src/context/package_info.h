// The package information of the client, with its version as a semantic version.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvenmark::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers after "-", empty when none
  std::string build;  // build metadata after "+", empty when none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (no leading zeros, no leading "v"); nothing when the
// text is not one.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

}  // namespace tolvenmark::context
