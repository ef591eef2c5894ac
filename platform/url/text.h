// Small ASCII and UTF-8 helpers shared by the URL parser and the URL Pattern compiler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/utf8.h"

namespace tolvenmark::url {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alphanumeric(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lowercase(std::string_view text);

// Joins texts. Used instead of chains of operator+ on literals, which g++ 12 at -O3 flags with a
// false -Wrestrict warning.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ... + 0));
  (out.append(std::string_view(parts)), ...);
  return out;
}
bool ascii_iequals(std::string_view a, std::string_view b);

using text::append_utf8;
using text::is_valid_utf8;
using text::next_code_point;
using text::to_valid_utf8;

}  // namespace tolvenmark::url
