/*
 * Builds the release package's file name and accepts downloaded bytes only after the key, the
 * signature and the check against the bytes all succeed in that order and the signed trusted
 * comment names the expected file. The bytes pass into a VerifiedPackage only at the end of that
 * chain.
 */
#include "src/updates/package.h"

#include "platform/base/architecture.h"
#include "platform/crypto/minisign.h"

namespace tolvenmark::updates {

namespace {

constexpr std::string_view kFileField = "file:";

}  // namespace

std::string package_file_name(std::string_view version) {
  return "tolvenmark-" + std::string(version) + "-linux-" + std::string(build_architecture()) + ".sh";
}

// Scans the tab-separated fields in order and returns the rest of the first field that starts with
// "file:": "timestamp:1\tfile:a.sh\thashed" gives "a.sh". The result is a view into the caller's
// text, and a bare "file:" reads the same as no name.
std::string_view signed_file_name(std::string_view trusted_comment) {
  while (!trusted_comment.empty()) {
    const auto end = trusted_comment.find('\t');
    const auto field = trusted_comment.substr(0, end);
    if (field.starts_with(kFileField)) return field.substr(kFileField.size());
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  return {};
}

Result<VerifiedPackage> verify_package(Bytes bytes, std::string_view signature, std::string_view public_key_base64,
                                       std::string_view package_file) {
  auto key = crypto::parse_minisign_public_key_base64(public_key_base64);
  if (!key) return fail("the updater's public key is invalid: " + key.error());
  auto parsed = crypto::parse_minisign_signature(signature);
  if (!parsed) return fail("the package signature is invalid: " + parsed.error());
  auto verified = crypto::verify_minisign(*key, *parsed, bytes);
  if (!verified) return fail("the package signature does not verify: " + verified.error());
  // Only now is the comment known to be the one signed.
  const auto named = signed_file_name(parsed->trusted_comment);
  if (named.empty()) return fail("the package signature names no file; it must name " + std::string(package_file));
  if (named != package_file) {
    return fail("the package signature is for the file " + std::string(named) + ", not " + std::string(package_file));
  }
  return VerifiedPackage(std::move(bytes));
}

}  // namespace tolvenmark::updates
