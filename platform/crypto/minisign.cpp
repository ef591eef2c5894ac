/*
 * Reads the text files minisign writes into fixed-size key and signature records, then checks a
 * signature with libsodium. The parsers split the text into lines, check the comment prefixes and
 * decode the Base64 lines to blobs of exact sizes. The key and signature blobs start with two
 * algorithm bytes and the 8-byte key id. verify_minisign compares key ids, checks the data
 * signature with the algorithm the blob named, then checks the global signature.
 */
#include "platform/crypto/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/crypto/base64.h"

namespace tolvenmark::crypto {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm bytes, the 8-byte key id, then the 32-byte key (42 bytes in all) or the 64-byte
// signature (74 bytes).
constexpr std::size_t kKeyBlobSize = 2 + 8 + 32;
constexpr std::size_t kSignatureBlobSize = 2 + 8 + 64;

bool sodium_ready() {
  // sodium_init returns 0 when it sets up, 1 when already set up and -1 on failure; the static
  // runs it only on the first call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of the text without their line ends; an empty last piece (a final "\n") is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A "\r" before the "\n" is dropped, so CRLF files parse the same; empty lines in the middle
    // are kept and count as lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = base64_decode(line);
  if (!bytes) return fail(std::string(what) + " is not Base64: " + bytes.error());
  // The size must match exactly, so a line of another blob's length cannot pass.
  if (bytes->size() != size) {
    return fail(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes instead of " +
                std::to_string(size));
  }
  return std::move(*bytes);
}

bool looks_like_file(std::string_view text) { return text.starts_with(kUntrustedPrefix); }

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  // A trailing blank line counts as a third line: "a\nb\n\n" splits into "a", "b" and an empty
  // line, and is refused.
  if (lines.size() != 2) return fail("the public key is not two lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("the public key has no untrusted comment line");
  auto blob = TM_TRY(decode_line(lines[1], kKeyBlobSize, "the public key"));
  if (blob[0] != 'E' || blob[1] != 'd') return fail("the public key is not an Ed25519 key");
  MinisignPublicKey key;
  // Blob bytes 2 to 9 are the key id and bytes 10 to 41 the key.
  std::copy_n(blob.begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(blob.begin() + 10, key.key.size(), key.key.begin());
  return key;
}

Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64_text) {
  auto file = base64_decode(base64_text);
  if (!file) return fail("the public key is not Base64: " + file.error());
  return parse_minisign_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string decoded;
  if (!looks_like_file(text)) {
    auto file = base64_decode(text);
    if (!file) return fail("the signature is neither a signature file nor Base64: " + file.error());
    decoded.assign(file->begin(), file->end());
    // The lines split below are views into decoded, which holds the bytes until the function
    // returns.
    text = decoded;
  }
  const auto lines = split_lines(text);
  if (lines.size() != 4) return fail("the signature is not four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return fail("the signature has no untrusted comment line");
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("the signature has no trusted comment line");

  auto blob = TM_TRY(decode_line(lines[1], kSignatureBlobSize, "the signature"));
  MinisignSignature signature;
  // "ED" means the data was hashed before signing and "Ed" that it was signed as it is; a public
  // key is accepted only with "Ed".
  if (blob[0] == 'E' && blob[1] == 'D') {
    signature.algorithm = MinisignAlgorithm::prehashed;
  } else if (blob[0] == 'E' && blob[1] == 'd') {
    signature.algorithm = MinisignAlgorithm::legacy;
  } else {
    return fail("the signature algorithm is neither ED nor Ed");
  }
  std::copy_n(blob.begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(blob.begin() + 10, signature.signature.size(), signature.signature.begin());
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

  auto global = TM_TRY(decode_line(lines[3], signature.global_signature.size(), "the global signature"));
  std::copy(global.begin(), global.end(), signature.global_signature.begin());
  return signature;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return fail("libsodium cannot be initialised");
  // Compared first, so a signature from another key fails here before any hashing.
  if (signature.key_id != key.key_id) return fail("the signature was made with another key");

  int verified = -1;
  if (signature.algorithm == MinisignAlgorithm::prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so this is an unkeyed 64-byte BLAKE2b digest of the
    // whole data, and that digest is what was signed.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    crypto_generichash_update(&state, data.data(), data.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return fail("the signature does not match the data");

  // The global signature covers the signature and the trusted comment, so the comment cannot be
  // swapped for another one.
  std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
  covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), covered.data(), covered.size(),
                                  key.key.data()) != 0) {
    return fail("the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace tolvenmark::crypto
