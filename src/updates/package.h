// An installer package whose minisign signature has been checked. The only way to make one is
// verify_package, so code that starts an installer cannot be handed unverified bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/bytes.h"
#include "platform/base/result.h"

namespace tolvenmark::updates {

class VerifiedPackage {
 public:
  VerifiedPackage(VerifiedPackage&&) noexcept = default;
  VerifiedPackage& operator=(VerifiedPackage&&) noexcept = default;
  VerifiedPackage(const VerifiedPackage&) = delete;
  VerifiedPackage& operator=(const VerifiedPackage&) = delete;

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  friend Result<VerifiedPackage> verify_package(Bytes bytes, std::string_view signature,
                                                std::string_view public_key_base64);
  explicit VerifiedPackage(Bytes bytes) : bytes_(std::move(bytes)) {}

  Bytes bytes_;
};

// Checks the package's signature (a signature file or its Base64 text) against the public key (the
// Base64 text of a minisign public-key file). A malformed key or signature fails like a mismatch.
Result<VerifiedPackage> verify_package(Bytes bytes, std::string_view signature, std::string_view public_key_base64);

}  // namespace tolvenmark::updates
