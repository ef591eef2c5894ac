/*
 * Turns the update manifest's JSON body into the release to offer, if any. It checks the
 * document's shape, then the version, then the optional notes and pub_date and the platforms
 * object. Only then does it compare the version with the running one. If the version is newer, it
 * takes the first of the caller's platform keys that has an entry and builds a Release from that
 * entry. Each failure comes back as a CheckError whose kind tells bad JSON, a bad release and a
 * missing platform apart.
 */
#include "platform/json/value.h"
#include "src/updates/release.h"
#include "platform/url/url.h"

namespace tolvenmark::updates {

namespace {

std::unexpected<CheckError> invalid(std::string text) {
  return std::unexpected(CheckError{CheckError::Kind::invalid_release, std::move(text)});
}

// A member that must be a string when present; null counts as absent.
std::expected<std::optional<std::string>, CheckError> optional_text(const json::Value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return invalid(std::string("the manifest's \"") + key + "\" is not a string");
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

CheckResult read_manifest(std::string_view body, const Version& current, std::span<const std::string> platform_keys) {
  const auto read = json::parse_value(body);
  if (!read) return std::unexpected(CheckError{CheckError::Kind::not_json, "the manifest is not JSON"});
  const json::Value& document = *read;
  if (!document.is_object()) return invalid("the manifest is not an object");

  const auto version_member = document.find("version");
  if (version_member == document.end() || !version_member->is_string()) return invalid("the manifest has no version");
  const auto version_text = version_member->get<std::string>();
  const auto version = parse_version(version_text);
  if (!version) return invalid("the manifest's version \"" + version_text + "\" is no semantic version");

  // Notes, pub_date and platforms are checked before the version comparison, so a malformed
  // manifest fails even when it offers nothing newer.
  auto notes = optional_text(document, "notes");
  if (!notes) return std::unexpected(notes.error());
  auto pub_date = optional_text(document, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  const auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) return invalid("the manifest has no platforms");

  // A manifest of 1.2.0 read by a client at 1.2.0 compares equal, not greater, so the result is an
  // empty optional: no update and no error.
  if (compare_versions(*version, current) != std::strong_ordering::greater) return std::optional<Release>();

  // Keys are tried in the caller's order, and the first one found decides. A malformed entry under
  // it is an error even if a later key would have been valid.
  for (const auto& key : platform_keys) {
    const auto entry = platforms->find(key);
    if (entry == platforms->end()) continue;
    if (!entry->is_object()) return invalid("the platform entry " + key + " is not an object");
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
      return invalid("the platform entry " + key + " lacks a url or a signature");
    }
    auto parsed = url::parse(url->get<std::string>());
    if (!parsed) return invalid("the package URL of " + key + " is not a URL");
    // The version keeps the text as written, while the URL is stored as the parsed URL's href.
    return std::optional<Release>(Release{
        .version = version_text,
        .notes = std::move(*notes),
        .pub_date = std::move(*pub_date),
        .url = parsed->href(),
        .signature = signature->get<std::string>(),
    });
  }
  return std::unexpected(CheckError{CheckError::Kind::no_platform, "the manifest has no package for this platform"});
}

}  // namespace tolvenmark::updates
