// What a check of the release feed yields: a newer release, nothing, or a failure of one kind.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/text/version.h"

namespace tolvenmark::updates {

// Releases are ordered by their semantic versions.
using text::compare_versions;
using text::parse_version;
using text::Version;

// A release newer than the running client, as the manifest describes it for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes{};
  std::optional<std::string> pub_date{};
  std::string url{};      // the package URL as the URL parser serialises it
  std::string signature{};  // the package's minisign signature, as the manifest carries it
  // How long the package download may go without receiving anything before it is given up (it
  // bounds a stall, not the whole download, which takes as long as the link needs); the caller sets it.
  std::chrono::milliseconds download_timeout{600'000};
};

struct CheckError {
  enum class Kind {
    status,           // the feed answered outside 200..299 (204 is "no update")
    timeout,          // the request did not finish in time
    not_json,         // the answer is not JSON
    request,          // any other failure of the request: connection, TLS, a refused scheme
    invalid_release,  // JSON without the release form, or a version that is no semantic version
    no_platform,      // no entry under any of the platform keys
    other,
  };
  Kind kind = Kind::other;
  std::string text;
};

// A newer release, or none (no update).
using CheckResult = std::expected<std::optional<Release>, CheckError>;

// Reads a manifest body: {"version", "notes"?, "pub_date"?, "platforms": {key: {"url", "signature"}}}.
// A version not greater than `current` is no update; otherwise the first of `platform_keys` that
// the platforms hold gives the package.
CheckResult read_manifest(std::string_view body, const Version& current, std::span<const std::string> platform_keys);

}  // namespace tolvenmark::updates
