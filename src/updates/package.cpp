#include "src/updates/package.h"

#include "platform/crypto/minisign.h"

namespace tolvenmark::updates {

Result<VerifiedPackage> verify_package(Bytes bytes, std::string_view signature, std::string_view public_key_base64) {
  auto key = crypto::parse_minisign_public_key_base64(public_key_base64);
  if (!key) return fail("the updater's public key is invalid: " + key.error());
  auto parsed = crypto::parse_minisign_signature(signature);
  if (!parsed) return fail("the package signature is invalid: " + parsed.error());
  auto verified = crypto::verify_minisign(*key, *parsed, bytes);
  if (!verified) return fail("the package signature does not verify: " + verified.error());
  return VerifiedPackage(std::move(bytes));
}

}  // namespace tolvenmark::updates
