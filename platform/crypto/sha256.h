// SHA-256 on OpenSSL's EVP interface (which uses the CPU's SHA instructions where present).
//
//   tolvenmark::crypto::Sha256 hash;
//   hash.update(chunk);              // as often as needed; allocates nothing
//   std::string hex = hash.finish_hex();
//
//   std::string hex = tolvenmark::crypto::sha256_hex(content);   // one-shot
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tolvenmark::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// A streaming computation. Not thread-safe; one object per stream. After finish the object
// starts over and can hash the next input.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);

  Sha256Digest finish();
  // The digest as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  void update_raw(const void* data, std::size_t size);

  evp_md_ctx_st* context_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tolvenmark::crypto
