// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding.
//
//   std::string text = tolvenmark::crypto::base64_encode(bytes);
//   auto bytes = tolvenmark::crypto::base64_decode(text);   // error text on bad input
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenmark::crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict: the length must be a multiple of 4, padding may only end the text, no whitespace, and
// the bits that padding leaves over must be zero, so every byte sequence has exactly one accepted
// spelling.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace tolvenmark::crypto
