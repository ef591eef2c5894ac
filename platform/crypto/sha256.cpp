/*
 * Wraps an OpenSSL digest context to compute SHA-256 in pieces. Every context starts with one
 * SHA-256 method that is fetched on first use and kept for the process. update feeds bytes, and
 * finish reads the 32-byte digest and then starts the context again. The one-shot functions build
 * a Sha256 for a single input, and every OpenSSL failure ends the process through openssl_failed
 * rather than returning an error.
 */
#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/base/process_output.h"

namespace tolvenmark::crypto {

namespace {

// OpenSSL only fails here when memory runs out or its provider is missing; no caller could do
// anything useful with such an error, so it ends the process like a failed allocation would.
[[noreturn]] void openssl_failed(const char* what) {
  stderr_line(std::string("SHA-256: ") + what + " failed");
  std::abort();
}

// Fetched once: an implicit fetch inside every EVP_DigestInit would search the provider tables
// again for each hash.
const EVP_MD* sha256_method() {
  // The fetched method is never freed; the static runs the fetch once, even when threads race to
  // the first hash.
  static EVP_MD* const method = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) openssl_failed("EVP_MD_fetch");
    return fetched;
  }();
  return method;
}

void start(EVP_MD_CTX* context) {
  if (EVP_DigestInit_ex2(context, sha256_method(), nullptr) != 1) openssl_failed("EVP_DigestInit_ex2");
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) openssl_failed("EVP_MD_CTX_new");
  start(context_);
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

// Frees this context before taking the other's; the self check stops a self-move from freeing the
// context it would keep.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Sha256::update_raw(const void* data, std::size_t size) {
  // Empty input leaves the state as it is, with no call to OpenSSL.
  if (size == 0) return;
  if (EVP_DigestUpdate(context_, data, size) != 1) openssl_failed("EVP_DigestUpdate");
}

void Sha256::update(std::span<const std::uint8_t> bytes) { update_raw(bytes.data(), bytes.size()); }
void Sha256::update(std::span<const std::byte> bytes) { update_raw(bytes.data(), bytes.size()); }
void Sha256::update(std::string_view bytes) { update_raw(bytes.data(), bytes.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // A length other than 32 counts as a failure, since the digest array holds exactly that many
  // bytes.
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
    openssl_failed("EVP_DigestFinal_ex");
  }
  // Restarting here is what lets one object hash the next input after finish.
  start(context_);
  return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return to_hex(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: 0xa5 gives "a5" and 0x0f gives "0f".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace tolvenmark::crypto
