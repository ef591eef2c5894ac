/*
 * Parses URL hosts into a Host with a kind and a serialized text. parse_host dispatches: a
 * bracketed input goes to parse_ipv6, and an opaque host is only checked and percent-encoded. Any
 * other input is percent-decoded, repaired to valid UTF-8, and converted by domain_to_ascii
 * through libidn2; it is then handed to parse_ipv4 when its last label looks numeric. Both IP
 * parsers write a canonical serialization, so one address written in different forms yields the
 * same text.
 */
#include "platform/url/host.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/url/percent_encode.h"
#include "platform/url/text.h"

namespace tolvenmark::url {

// Each of these bytes is a URL delimiter or whitespace. Any of them anywhere in an opaque host
// refuses the host.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain also refuses every C0 control, DEL and '%', so a '%' that is still present after
// decoding and IDNA fails the host.
bool is_forbidden_domain_code_point(char c) {
  auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

namespace {

// The result always holds at least one part: "a." gives {"a", ""} and "" gives {""}, so callers
// may call back() without checking.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Values above 2^32 are clamped: every such value fails the IPv4 range checks anyway.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 33;

// A "0x" or "0X" prefix selects hex, and any other leading 0 followed by more characters selects
// octal. For example, "0x1F" is 31, "017" is 15 and "0" is decimal 0. A bare "0x" leaves no digits
// and parses as 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_hex_digit(c)) digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    // Clamping keeps the multiplication from overflowing on long digit runs. Because kTooLarge
    // exceeds every allowed part, a clamped value still fails later.
    if (value > kTooLarge) value = kTooLarge;
  }
  return value;
}

// One trailing dot is ignored, so "1.2.3.4." examines "4". A last label made only of digits counts
// at once; any other label counts only when it parses as a hex or octal number. So "foo.0x1f"
// counts, and "example.com" does not.
bool ends_in_a_number(std::string_view input) {
  if (input.ends_with('.')) {
    input.remove_suffix(1);
    // A host that is only "." is a domain, not a number.
    if (input.empty()) return false;
  }
  std::size_t dot = input.rfind('.');
  std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<Host, ParseError> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  // A trailing empty part from a final dot is dropped, so "1.2.3.4." has four parts; an empty part
  // anywhere else fails in parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(ParseError::invalid_ipv4);
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_ipv4_number(parts[i]);
    if (!n) return std::unexpected(ParseError::invalid_ipv4);
    numbers[i] = *n;
  }
  std::size_t count = parts.size();
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::unexpected(ParseError::invalid_ipv4);
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
    return std::unexpected(ParseError::invalid_ipv4);
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift) text += '.';
  }
  return Host{HostKind::ipv4, std::move(text)};
}

std::expected<Host, ParseError> parse_ipv6(std::string_view input) {
  const auto fail = std::unexpected(ParseError::invalid_ipv6);
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t at) -> int {
    return at < input.size() ? static_cast<unsigned char>(input[at]) : -1;
  };
  // A leading colon must be doubled. For "::1", compress is 1 and the piece 1 lands at index 1;
  // the move below then shifts it to index 7.
  if (c(p) == ':') {
    if (c(p + 1) != ':') return fail;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c(p) != -1) {
    if (piece_index == 8) return fail;
    // A ':' at the start of a piece is the second of a "::", because the single separator after
    // the previous piece was already consumed. A second compression fails.
    if (c(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0, length = 0;
    // A piece reads at most four hex digits, so a fifth digit is neither ':' nor '.' and fails
    // below.
    while (length < 4 && c(p) != -1 && is_hex_digit(static_cast<char>(c(p)))) {
      value = value * 16 + hex_value(static_cast<char>(c(p)));
      ++p;
      ++length;
    }
    // A '.' after hex digits starts an embedded IPv4 address. The digits are rewound and read
    // again as decimal, and two pieces must still be free, so piece_index may be at most 6.
    if (c(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece_index > 6) return fail;
      int numbers_seen = 0;
      while (c(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) ++p;
          else return fail;
        }
        if (c(p) == -1 || !is_ascii_digit(static_cast<char>(c(p)))) return fail;
        while (c(p) != -1 && is_ascii_digit(static_cast<char>(c(p)))) {
          int number = c(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return fail;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (c(p) == ':') {
      ++p;
      // A single ':' at the very end fails.
      if (c(p) == -1) return fail;
    } else if (c(p) != -1) {
      return fail;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Pieces after the compression point move to the end of the address. For "1::2", compress is 1
  // and piece_index is 2, so one swap moves 2 into index 7, giving 1,0,0,0,0,0,0,2. Without
  // compression, all eight pieces must have been read.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail;
  }

  // Serialisation: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Because best_len starts at 1 and the test is strict, a lone zero piece is never compressed,
    // and among equal runs the first one wins.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string text = "[";
  // ignore0 skips the rest of the compressed run. At index 0 the whole "::" is written; elsewhere
  // one ':' joins the previous piece's trailing ':'. So 1,0,0,0,0,0,0,0 gives "[1::]", and
  // 0,...,0,1 gives "[::1]".
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      text += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (v >> shift) & 0xF;
      // Leading zero digits are dropped, but the last digit is always written, so a zero piece
      // prints as "0".
      if (digit || started || shift == 0) {
        text += hex[digit];
        started = true;
      }
    }
    if (i != 7) text += ':';
  }
  text += ']';
  return Host{HostKind::ipv6, std::move(text)};
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The four code points that transitional and non-transitional processing map differently:
// ß, final sigma, ZWNJ and ZWJ.
bool has_deviation_character(std::string_view text) {
  return text.find("\xC3\x9F") != std::string_view::npos ||
         text.find("\xCF\x82") != std::string_view::npos ||
         text.find("\xE2\x80\x8C") != std::string_view::npos ||
         text.find("\xE2\x80\x8D") != std::string_view::npos;
}

int idn2_lookup(const std::string& input, std::string& result, int flags) {
  char* output = nullptr;
  // The library's output is copied and then freed. An OK return that gave no output is reported as
  // IDN2_MALLOC, so a caller never sees OK with result unset.
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()),
                          reinterpret_cast<uint8_t**>(&output), flags);
  if (rc == IDN2_OK && output) result = output;
  std::free(output);
  return output || rc != IDN2_OK ? rc : IDN2_MALLOC;
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain)) {
    // ASCII domains are only lower-cased, even labels that look like invalid Punycode.
    result = ascii_lowercase(domain);
  } else {
    const std::string input(domain);
    int rc = idn2_lookup(input, result, IDN2_NONTRANSITIONAL);
    // libidn2 also applies the IDNA2008 code point table, which refuses symbols that UTS #46
    // accepts (U+2603 and the like). Transitional processing skips that table; without a
    // deviation character it maps exactly as non-transitional processing does.
    if (rc == IDN2_DISALLOWED && !has_deviation_character(input))
      rc = idn2_lookup(input, result, IDN2_TRANSITIONAL);
    if (rc != IDN2_OK) return std::unexpected(ParseError::invalid_host);
  }
  // An empty conversion result is refused. After that, every byte is checked, so a space or
  // control character surviving the conversion fails the host.
  if (result.empty()) return std::unexpected(ParseError::invalid_host);
  for (char c : result)
    if (is_forbidden_domain_code_point(c)) return std::unexpected(ParseError::invalid_host);
  return result;
}

std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // An opening bracket without a closing one is refused as an invalid IPv6 address. Otherwise
    // only the text between the brackets is parsed.
    if (input.back() != ']' || input.size() < 2) return std::unexpected(ParseError::invalid_ipv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (char c : input)
      if (is_forbidden_host_code_point(c)) return std::unexpected(ParseError::invalid_host);
    // An empty opaque host gets HostKind::empty. Otherwise control characters and non-ASCII bytes
    // are percent-encoded rather than refused.
    return Host{input.empty() ? HostKind::empty : HostKind::opaque,
                percent_encode(input, EncodeSet::c0_control)};
  }
  // Percent-decoding runs only when a '%' is present, so "%41" becomes "A" before IDNA.
  std::string decoded = input.find('%') == std::string_view::npos ? std::string(input) : percent_decode(input);
  // Decoding can produce ill-formed UTF-8, which is repaired before libidn2 sees it.
  if (!is_ascii(decoded) && !is_valid_utf8(decoded)) decoded = to_valid_utf8(decoded);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace tolvenmark::url
