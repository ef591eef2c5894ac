/*
 * Checks, repairs, decodes and encodes UTF-8. sequence_length accepts a sequence only when every
 * byte lies in the range its lead byte allows, so is_valid_utf8 and to_valid_utf8 share one test.
 * When that test fails, ill_formed_length says how many bytes one U+FFFD replaces. next_code_point
 * and append_utf8 convert single code points in each direction.
 */
#include "platform/text/utf8.h"

namespace tolvenmark::text {

namespace {

// Length of the well-formed sequence at `pos`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = at(pos);
  if (b < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // Leads 0xC0 and 0xC1 fall through to the rejecting branch, since they could only begin overlong
  // two-byte forms.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // 0xE0 needs a second byte of at least 0xA0 to rule out overlongs, and 0xED at most 0x9F to
    // rule out surrogates; the 0xF0 and 0xF4 bounds below keep four-byte forms within
    // U+10000..U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  if (at(pos + 1) < lo || at(pos + 1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (at(pos + i) < 0x80 || at(pos + i) > 0xBF) return 0;
  return len;
}

// How many bytes one maximal ill-formed subpart covers (at least 1), so that the replacement
// count matches the Encoding Standard's decoder.
std::size_t ill_formed_length(std::string_view s, std::size_t pos) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = at(pos);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) need = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead plus each following byte that still fits its position's range, stopping at the
  // first misfit or the end of text. Example: E0 A0 41 gives 2, so E0 A0 becomes one U+FFFD and 41
  // is read afresh; E0 80 gives 1, since 80 is below the 0xA0 bound.
  std::size_t i = 1;
  for (; i < need && pos + i < s.size(); ++i) {
    unsigned char c = at(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  // The output can outgrow the input, because each replaced single byte becomes three.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += ill_formed_length(text, i);
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  // The lead byte fixes the length, and the mask 0x7F >> len keeps its payload bits. Example: E2
  // 82 AC starts at 0x2, then gives 0x82, then 0x20AC.
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0x7F >> len);
  for (int i = 1; i < len && pos + i < s.size(); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Below 0x800, cp >> 6 is under 0x20, so the lead stays in the 0xC0..0xDF range.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tolvenmark::text
