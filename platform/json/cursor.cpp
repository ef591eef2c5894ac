/*
 * Lexes one JSON text byte by byte at index_: whitespace, the words null, true and false, strings
 * with their escapes and UTF-16 surrogate pairs, and numbers sorted into unsigned, signed or
 * double, plus an iterative walk that checks a whole value without keeping it. Callers peek or
 * skip whitespace, eat a value's first byte themselves and then call the matching step, so each
 * step begins just after that byte. Every step reports failure as a Fault built by at(), which
 * turns a byte index into a line and column. invalid_type, end_map and end_seq build the faults
 * that reader.cpp returns for mistyped values and container ends.
 */
#include "platform/json/cursor.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

#include "platform/json/float_text.h"
#include "platform/json/utf8.h"

namespace tolvenmark::json::detail {
namespace {

// These texts are shared by several steps below and appear verbatim in the messages read_document
// returns, so rewording one changes what callers see.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives the value of one hex digit in either case, or -1 so a caller can note a bad digit and
// still read the rest of the group.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as UTF-8 in one to four bytes; 0xE9 gives 0xC3 0xA9. parse_string passes
// only non-surrogates up to 0x10FFFF, the largest value a surrogate pair can form.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether the magnitude of a decimal literal that failed to convert is too large (rather than
// too small) for a double: the position of its first significant digit relative to the point,
// plus its exponent.
bool literal_overflows(std::string_view literal) {
  // Digits are counted only in the part before e or E; the exponent after it is read with its
  // optional sign.
  const auto e_at = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, e_at);
  long long exponent = 0;
  if (e_at != std::string_view::npos) {
    std::string_view digits = literal.substr(e_at + 1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      // The exponent is capped at 1'000'000'000 so a very long run of exponent digits cannot
      // overflow long long, and a value that large already decides the sign of the sum.
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  long long integer_digits = 0;
  long long leading_fraction_zeros = 0;
  bool seen_point = false;
  bool seen_significant = false;
  for (char c : mantissa) {
    if (c == '-') continue;
    if (c == '.') {
      seen_point = true;
      continue;
    }
    // Zeros before the first significant digit do not count toward the integer part; after the
    // point they lower the magnitude, so 0.001 has magnitude -2.
    if (!seen_significant && c == '0') {
      if (seen_point) ++leading_fraction_zeros;
      continue;
    }
    seen_significant = true;
    // Once a significant digit is seen, every later digit before the point counts, so 100 has
    // three integer digits.
    if (!seen_point) ++integer_digits;
  }
  // A mantissa made only of zeros is zero and cannot be out of range upward.
  if (!seen_significant) return false;
  // Traced: 1e400 gives 1 + 400 > 0, an overflow; 0.0001e-400 gives -3 - 400, an underflow. The
  // sum only tells direction, which is enough because the caller asks only after from_chars has
  // reported the literal out of range.
  const long long magnitude = integer_digits > 0 ? integer_digits : -leading_fraction_zeros;
  return magnitude + exponent > 0;
}

}  // namespace

// Counts newlines by scanning from the start of the text, so each fault costs time linear in its
// index. Lines start at 1 and the column is index minus the start of its line, so error() after
// eating the first byte of a line reports column 1.
Fault Cursor::at(std::size_t index, std::string message) const {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return Fault{std::move(message), true, line, index - start_of_line};
}

std::optional<unsigned char> Cursor::skip_whitespace() {
  while (auto c = peek()) {
    // Only space, newline, tab and carriage return are skipped; any other byte, including other
    // control bytes, stops the skip unconsumed.
    if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
    eat();
  }
  return std::nullopt;
}

// Each byte is consumed before it is compared, so a mismatch such as nulx is reported at the x
// itself, and running out of text gives an EOF fault.
Status Cursor::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) return std::unexpected(error(std::string(kEofValue)));
    if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error("expected ident"));
  }
  return {};
}

Status Cursor::parse_string(std::string& out) {
  // out is cleared first so a caller may reuse one buffer; after a fault it holds whatever was
  // decoded so far.
  out.clear();
  while (true) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(kEofString)));
    if (*c == '"') {
      eat();
      // Raw bytes are copied unchecked, so UTF-8 validity is tested once over the whole decoded
      // string, and a bad sequence anywhere is reported at the closing quote.
      if (!is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
      return {};
    }
    // A raw byte below 0x20 is consumed before the fault so the reported position is that byte.
    if (*c < 0x20) {
      eat();
      return std::unexpected(error(std::string(kControlInString)));
    }
    eat();
    if (*c != '\\') {
      out.push_back(static_cast<char>(*c));
      continue;
    }
    auto escape = next();
    if (!escape) return std::unexpected(error(std::string(kEofString)));
    switch (*escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads the four digits of a u escape. With fewer than four bytes left it jumps to the end
        // of the text so the EOF fault is placed there; otherwise it examines all four and
        // advances past them before reporting a bad digit.
        auto hex4 = [&]() -> std::expected<std::uint32_t, Fault> {
          if (text_.size() - index_ < 4) {
            index_ = text_.size();
            return std::unexpected(error(std::string(kEofString)));
          }
          std::uint32_t value = 0;
          bool valid = true;
          for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(i)]));
            if (digit < 0) valid = false;
            value = value * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
          }
          index_ += 4;
          if (!valid) return std::unexpected(error(std::string(kInvalidEscape)));
          return value;
        };
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        std::uint32_t n = *first;
        // A trailing surrogate with no leading one before it is refused.
        if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        // Values outside D800 to DBFF need no partner and are encoded directly.
        if (n < 0xD800 || n > 0xDBFF) {
          append_code_point(out, n);
          break;
        }
        // A leading surrogate must be followed by an escaped trailing one.
        for (char expected : std::string_view("\\u")) {
          auto following = peek();
          if (!following) return std::unexpected(error(std::string(kEofString)));
          eat();
          if (*following != static_cast<unsigned char>(expected)) {
            return std::unexpected(error("unexpected end of hex escape"));
          }
        }
        auto second = hex4();
        if (!second) return std::unexpected(second.error());
        // The second escape must be a trailing surrogate, DC00 to DFFF; anything else after a
        // leading one is refused.
        if (*second < 0xDC00 || *second > 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        // Combines the pair: D83D DE00 gives ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
        append_code_point(out, (((n - 0xD800) << 10) | (*second - 0xDC00)) + 0x10000);
        break;
      }
      default:
        return std::unexpected(error(std::string(kInvalidEscape)));
    }
  }
}

// Walks a string by the same grammar as parse_string but keeps nothing: escapes are only checked
// to be known letters or four hex digits, surrogates are not paired and UTF-8 is not validated.
Status Cursor::skip_string() {
  while (true) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(kEofString)));
    if (*c == '"') {
      eat();
      return {};
    }
    // serde_json reports a control character of a skipped string before consuming it.
    if (*c < 0x20) return std::unexpected(error(std::string(kControlInString)));
    eat();
    if (*c != '\\') continue;
    auto escape = next();
    if (!escape) return std::unexpected(error(std::string(kEofString)));
    switch (*escape) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        // The same EOF and bad-digit placement as hex4 in parse_string.
        if (text_.size() - index_ < 4) {
          index_ = text_.size();
          return std::unexpected(error(std::string(kEofString)));
        }
        bool valid = true;
        for (std::size_t i = 0; i < 4; ++i) {
          if (hex_value(static_cast<unsigned char>(text_[index_ + i])) < 0) valid = false;
        }
        index_ += 4;
        if (!valid) return std::unexpected(error(std::string(kInvalidEscape)));
        break;
      }
      default:
        return std::unexpected(error(std::string(kInvalidEscape)));
    }
  }
}

Status Cursor::parse_number(bool positive, Number& out, Lexing lexing) {
  // When negative, the caller has already eaten the minus sign, so start steps back one byte and
  // the literal given to from_chars keeps its sign.
  const std::size_t start = positive ? index_ : index_ - 1;
  const bool reading = lexing == Lexing::Read;
  auto first = next();
  if (!first) {
    // In Skip mode an unexpected end reads as a malformed number rather than an EOF fault, here
    // and at the fraction and exponent below.
    return std::unexpected(error(std::string(reading ? kEofValue : kInvalidNumber)));
  }
  // A leading zero may not be followed by another digit: 01 is refused at the second digit.
  if (*first == '0') {
    if (is_digit(peek_or_null())) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (is_digit(*first)) {
    while (is_digit(peek_or_null())) eat();
  } else {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  const std::size_t integer_end = index_;
  bool is_float = false;
  if (peek_or_null() == '.') {
    is_float = true;
    eat();
    bool any_digit = false;
    while (is_digit(peek_or_null())) {
      eat();
      any_digit = true;
    }
    // A point needs at least one digit after it, so 1. and 1.e5 are refused.
    if (!any_digit) {
      const bool at_end = !peek();
      return std::unexpected(peek_error(std::string(at_end && reading ? kEofValue : kInvalidNumber)));
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    is_float = true;
    eat();
    // The exponent takes an optional sign and then at least one digit.
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    auto digit = next();
    if (!digit) return std::unexpected(error(std::string(reading ? kEofValue : kInvalidNumber)));
    if (!is_digit(*digit)) return std::unexpected(error(std::string(kInvalidNumber)));
    while (is_digit(peek_or_null())) eat();
  }
  // Skip mode stops after lexing and leaves out untouched.
  if (!reading) return {};

  const std::string_view literal = text_.substr(start, index_ - start);
  if (!is_float) {
    // Integers without point or exponent try the integer kinds first, using only the digits
    // between the sign and integer_end.
    const std::string_view digits =
        text_.substr(positive ? start : start + 1, integer_end - (positive ? start : start + 1));
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // from_chars fails past 18446744073709551615, and such an integer falls through to the double
    // conversion below.
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      if (positive) {
        out = Number{Number::Kind::Unsigned, magnitude, 0, 0};
        return {};
      }
      // "-0" and negatives beyond i64 become doubles, as in serde_json.
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        // 0 - magnitude wraps in unsigned arithmetic and the cast yields the negative value, so
        // magnitude 2^63 becomes -9223372036854775808.
        out = Number{Number::Kind::Signed, 0, static_cast<std::int64_t>(0 - magnitude), 0};
        return {};
      }
    }
  }
  double value = 0;
  // The whole literal, sign included, is converted to the nearest double.
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is split by literal_overflows: too large is a fault, too small becomes a zero
    // keeping the literal's sign, so 1e-400 gives 0.0 and -1e-400 gives -0.0.
    if (literal_overflows(literal)) return std::unexpected(error("number out of range"));
    value = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || ptr != literal.data() + literal.size()) {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  out = Number{Number::Kind::Float, 0, 0, value};
  return {};
}

Status Cursor::skip_value() {
  // Iterative, like serde_json's skipping of ignored values, so deep nesting costs no stack.
  std::string frames;
  std::optional<unsigned char> enclosing;
  Number ignored;
  while (true) {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
    std::optional<unsigned char> frame;
    switch (*c) {
      case 'n': eat(); if (auto s = parse_ident("ull"); !s) return s; break;
      case 't': eat(); if (auto s = parse_ident("rue"); !s) return s; break;
      case 'f': eat(); if (auto s = parse_ident("alse"); !s) return s; break;
      case '-': eat(); if (auto s = parse_number(false, ignored, Lexing::Skip); !s) return s; break;
      case '"': eat(); if (auto s = skip_string(); !s) return s; break;
      case '[':
      case '{':
        if (enclosing) frames.push_back(static_cast<char>(*enclosing));
        enclosing.reset();
        eat();
        frame = *c;
        break;
      default:
        if (!is_digit(*c)) return std::unexpected(peek_error("expected value"));
        if (auto s = parse_number(true, ignored, Lexing::Skip); !s) return s;
        break;
    }

    // Right after an opening bracket no comma is allowed yet, since the first thing may be a value
    // or the closer; after a value inside a container a comma or closer is required.
    bool accept_comma = false;
    unsigned char current = 0;
    if (frame) {
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!frames.empty()) {
      accept_comma = true;
      current = static_cast<unsigned char>(frames.back());
      frames.pop_back();
    } else {
      // A scalar outside any container is the whole value.
      return {};
    }

    while (true) {
      auto after = skip_whitespace();
      if (!after) return std::unexpected(peek_error(std::string(current == '[' ? kEofList : kEofObject)));
      if (*after == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (*after == ']' && current == '[') || (*after == '}' && current == '{');
      if (!closes) {
        if (accept_comma) {
          return std::unexpected(peek_error(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        // Just after an opening bracket, anything but its closer is left for the next round to
        // read as a member or element.
        break;
      }
      eat();
      // Closing the outermost container finishes the walk; otherwise the closed container was an
      // element of its parent, which now expects a comma or its own closer.
      if (frames.empty()) return {};
      current = static_cast<unsigned char>(frames.back());
      frames.pop_back();
      accept_comma = true;
    }

    // In an object the next member's key and colon are consumed here, so the next round reads its
    // value.
    if (current == '{') {
      auto key = skip_whitespace();
      if (!key) return std::unexpected(peek_error(std::string(kEofObject)));
      if (*key != '"') return std::unexpected(peek_error("key must be a string"));
      eat();
      if (auto s = skip_string(); !s) return s;
      auto colon = skip_whitespace();
      if (!colon) return std::unexpected(peek_error(std::string(kEofObject)));
      if (*colon != ':') return std::unexpected(peek_error("expected `:`"));
      eat();
    }
    // Remembered so that after the next value this container's comma or closing bracket is
    // checked.
    enclosing = current;
  }
}

// Names the value found here. Scalars are fully consumed so the fault lands after them, and a
// malformed string or number yields its own lexing fault instead; brackets are not eaten, so the
// position stays before the container. At 42 with expected a string the text is invalid type:
// integer `42`, expected a string.
Fault Cursor::invalid_type(std::string_view expected) {
  const unsigned char c = peek_or_null();
  std::string unexpected;
  switch (c) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return s.error();
      unexpected = "null";
      break;
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return s.error();
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return s.error();
      unexpected = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string text;
      if (auto s = parse_string(text); !s) return s.error();
      unexpected = "string " + debug_quoted(text);
      break;
    }
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: {
      const bool negative = c == '-';
      if (!negative && !is_digit(c)) return peek_error("expected value");
      if (negative) eat();
      Number number;
      if (auto s = parse_number(!negative, number); !s) return s.error();
      unexpected = describe_number(number);
      break;
    }
  }
  return error(invalid_type_text(unexpected, expected));
}

Status Cursor::enter() {
  // Decrements before testing: the default 128 allows 127 nested containers and fails on the
  // 128th, while the two-argument constructor's max_depth + 1 allows exactly max_depth.
  if (--depth_left_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

Status Cursor::end_map() {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*c == '}') {
    eat();
    return {};
  }
  // A comma where the closing brace should be is reported as a trailing comma, any other byte as
  // trailing characters.
  return std::unexpected(peek_error(*c == ',' ? "trailing comma" : "trailing characters"));
}

Status Cursor::end_seq() {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(std::string(kEofList)));
  if (*c == ']') {
    eat();
    return {};
  }
  // The comma is consumed and the byte after its whitespace decides the text: a closing bracket
  // means a trailing comma, anything else or the end of the text means trailing characters.
  if (*c == ',') {
    eat();
    auto after = skip_whitespace();
    return std::unexpected(peek_error(after == ']' ? "trailing comma" : "trailing characters"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

std::string describe_number(const Number& number) {
  // Float goes through float_display_text, so -0.5 is named floating point `-0.5`.
  switch (number.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", number.u);
    case Number::Kind::Signed: return fmt::format("integer `{}`", number.i);
    case Number::Kind::Float: break;
  }
  return fmt::format("floating point `{}`", float_display_text(number.f));
}

std::string invalid_type_text(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

}  // namespace tolvenmark::json::detail
