/*
 * Validates, quotes and escapes UTF-8 text for the JSON reader and writers. Both quoting functions
 * walk the text with sequence_length: a valid sequence moves them by its length, and an invalid
 * byte moves them by one byte and is output as U+FFFD. is_valid_utf8 hands the check to the shared
 * text helper.
 */
#include "platform/json/utf8.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace tolvenmark::json::detail {
namespace {

// Length of the valid UTF-8 sequence at text[i] (1 to 4), or 0 when it is not valid.
std::size_t sequence_length(std::string_view text, std::size_t i, std::uint32_t& code_point) {
  // Callers pass i < text.size(), so byte(0) is readable. Later bytes are read only after the
  // length check below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t min = 0;
  // Lead bytes C0, C1 and F5 to FF reach the final else, and so do continuation bytes 80 to BF
  // seen as a lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    min = 0x80;
    code_point = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    min = 0x800;
    code_point = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    min = 0x10000;
    code_point = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    // For C3 A9 the lead gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    code_point = (code_point << 6) | (byte(k) & 0x3F);
  }
  // min refuses overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 gives 0x110000,
  // which is past the range. ED A0 80 gives 0xD800, which is a surrogate.
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return text::is_valid_utf8(text); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::uint32_t code_point = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = sequence_length(text, i, code_point);
    // Each invalid byte becomes its own U+FFFD, so two bad bytes show as two replacement
    // characters.
    if (length == 0) {
      length = 1;
      code_point = 0xFFFD;
    }
    switch (code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", code_point);
        } else if (code_point == 0xFFFD) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::uint32_t code_point = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i, code_point);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (code_point < 0x20) {
          out += "\\u00";
          out.push_back(kHex[code_point >> 4]);
          out.push_back(kHex[code_point & 0xF]);
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
}

}  // namespace tolvenmark::json::detail
