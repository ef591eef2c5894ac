// minisign signature verification: Ed25519 over the BLAKE2b-512 digest of the data (algorithm
// "ED", what minisign writes by default) or over the data itself (the legacy "Ed"), plus the global
// signature that binds the trusted comment to the signature.
//
//   auto key = tolvenmark::crypto::parse_minisign_public_key_base64(config_pubkey);
//   auto signature = tolvenmark::crypto::parse_minisign_signature(signature_file_text);
//   if (key && signature) verified = tolvenmark::crypto::verify_minisign(*key, *signature, package);
//
// The texts are the files minisign writes: a public key is an "untrusted comment:" line and a
// Base64 line; a signature is an "untrusted comment:" line, a Base64 line, a "trusted comment:"
// line and a Base64 line. Lines end in "\n" (a "\r" before it is allowed); the last line end may
// be missing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace tolvenmark::crypto {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm { prehashed, legacy };

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The Base64 text of a whole public-key file (the form the configuration holds).
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64_text);

// The text of a signature file, or the Base64 text of one (the form a release manifest carries).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks that `signature` was made over `data` by the secret half of `key`, and that its trusted
// comment is the one signed. The error says which check failed.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data);

}  // namespace tolvenmark::crypto
