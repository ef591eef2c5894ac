/*
 * Encodes bytes to Base64 and decodes it back strictly, with one alphabet string serving both
 * directions. Encode indexes the string by six-bit values, and a 256-entry table built from it at
 * compile time maps each character back. Decoding refuses bad input with a message naming the
 * first problem and its offset.
 */
#include "platform/crypto/base64.h"

#include <fmt/format.h>

#include <array>

namespace tolvenmark::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

// Every character outside the alphabet, '=' included, keeps kInvalid, so one lookup rejects it.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::unexpected<std::string> refuse(std::string_view why) {
  return std::unexpected(fmt::format("invalid Base64 text: {}", why));
}

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string text;
  // Four characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  text.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back(kAlphabet[group & 63]);
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t group = std::uint32_t{data[i]} << 16;
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.append("==");
  } else if (rest == 2) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back('=');
  }
  return text;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes.data(), bytes.size()); }

std::string base64_encode(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return refuse(fmt::format("length {} is not a multiple of 4", text.size()));

  std::size_t padding = 0;
  // A lone '=' at the end counts as one pad and "==" as two; any other '=' stays among the data
  // characters and is refused in the loop below.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::uint8_t value = kDecode[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) {
      return refuse(text[i] == '=' ? fmt::format("padding inside the text at offset {}", i)
                                   : fmt::format("character not in the alphabet at offset {}", i));
    }
    // Bits gather six at a time and leave eight at a time. For "TWE=", T and W make 1238 over 12
    // bits, giving byte 77 and keeping 6. E then makes 388 over 10 bits, giving 97 and leaving 0.
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // What is left over are the low bits of the last character before the padding.
  if (bits != 0) return refuse("the bits before the padding are not zero");
  return bytes;
}

}  // namespace tolvenmark::crypto
