// minisign public keys and signatures as files and as Base64, then a verification with whatever
// parsed: the first line of the input is the key, the rest the signature, and the signed data is the
// whole input. No signer can make a signature over data that holds that very signature, so a
// verification that succeeds is a forgery, and the run ends in a crash that keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/crypto/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvenmark::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\n');
  const std::string_view key_text = text.substr(0, split);
  const std::string_view signature_text = split == std::string_view::npos ? text : text.substr(split + 1);
  auto key = parse_minisign_public_key_base64(key_text);
  if (!key) key = parse_minisign_public_key(text);
  auto signature = parse_minisign_signature(signature_text);
  if (key && signature && verify_minisign(*key, *signature, std::span(data, size))) {
    std::fputs("a forged minisign signature verified\n", stderr);
    std::abort();
  }
  return 0;
}
