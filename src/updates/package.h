// An installer package whose minisign signature has been checked. The only way to make one is
// verify_package, so code that starts an installer cannot be handed unverified bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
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
                                                std::string_view public_key_base64, std::string_view package_file);
  explicit VerifiedPackage(Bytes bytes) : bytes_(std::move(bytes)) {}

  Bytes bytes_;
};

// The file a release's package is published as (packaging/CMakeLists.txt names it so):
// "tolvenmark-0.0.4-linux-x86_64.sh" for version 0.0.4 on this machine's architecture.
std::string package_file_name(std::string_view version);

// The file a signature's trusted comment names: minisign signs a file with the comment
// "timestamp:<seconds>\tfile:<name>\thashed" unless told otherwise. Empty when it names none.
std::string_view signed_file_name(std::string_view trusted_comment);

// Checks the package's signature (a signature file or its Base64 text) against the public key (the
// Base64 text of a minisign public-key file), and that its trusted comment, which the signature
// covers, names `package_file`: a signed package of one release cannot stand in for another's. A
// malformed key or signature fails like a mismatch.
Result<VerifiedPackage> verify_package(Bytes bytes, std::string_view signature, std::string_view public_key_base64,
                                       std::string_view package_file);

}  // namespace tolvenmark::updates
