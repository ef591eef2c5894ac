/*
 * Percent-encodes bytes by URL Standard encode set and decodes %XX escapes. Membership of every
 * byte in every set is computed once at compile time into kSetTable, one bit per set, and the
 * encoders test that table with a single mask.
 */
#include "platform/url/percent_encode.h"

#include "platform/url/text.h"

#include <array>
#include <cstdint>

namespace tolvenmark::url {

namespace {

constexpr bool compute_in_set(unsigned b, EncodeSet set) {
  // Controls, DEL and all bytes from 0x80 up belong to every set, including c0_control. Below,
  // path builds on query, userinfo on path and component on userinfo.
  if (b < 0x20 || b > 0x7E) return true;
  const bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  const bool path = query || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
  const bool userinfo = path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
                        (b >= '[' && b <= '^') || b == '|';
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query: return query;
    case EncodeSet::special_query: return query || b == '\'';
    case EncodeSet::path: return path;
    case EncodeSet::userinfo: return userinfo;
    case EncodeSet::component: return userinfo || (b >= '$' && b <= '&') || b == '+' || b == ',';
  }
  return true;
}

// One bit per set for every byte value.
constexpr auto kSetTable = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b)
    for (unsigned set = 0; set <= static_cast<unsigned>(EncodeSet::component); ++set)
      if (compute_in_set(b, static_cast<EncodeSet>(set))) table[b] |= std::uint8_t(1u << set);
  return table;
}();

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
  return kSetTable[b] & (1u << static_cast<unsigned>(set));
}

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const unsigned mask = 1u << static_cast<unsigned>(set);
  std::size_t run = 0;  // start of the current stretch that needs no encoding
  for (std::size_t i = 0; i < input.size(); ++i) {
    auto b = static_cast<unsigned char>(input[i]);
    if (!(kSetTable[b] & mask)) continue;
    // Each stretch that needs no encoding is copied in one append. For "a b" in the query set, "a"
    // is copied, "%20" is written, run moves to 2, and the tail append adds "b".
    out.append(input.substr(run, i - run));
    const char encoded[3] = {'%', hex[b >> 4], hex[b & 0xF]};
    out.append(encoded, 3);
    run = i + 1;
  }
  out.append(input.substr(run));
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  percent_encode_append(out, input, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Two more bytes must follow the '%', so "%4" at the end or "%4G" is copied unchanged, while
    // "%41" yields the byte 4*16+1 = 65.
    if (input[i] == '%' && i + 2 < input.size() && is_hex_digit(input[i + 1]) &&
        is_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

}  // namespace tolvenmark::url
