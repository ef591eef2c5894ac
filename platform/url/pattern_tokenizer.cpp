/*
 * Splits a URL Pattern string into tokens, each holding its kind, the byte offset where it starts
 * and its text, and a successful run ends with an end token at the input's length. One index walks
 * the input with one branch per leading byte, and names and parenthesised regular expressions are
 * scanned ahead to their end. Under strict policy a malformed piece returns an error. Under
 * lenient policy the error lambda turns the byte at the index into an invalid-char token and
 * tokenizing goes on.
 */
#include "platform/url/pattern_internal.h"
#include "platform/url/text.h"

namespace tolvenmark::url::detail {

namespace {

// A name starts with an ASCII letter, '$' or '_', and later characters may also be digits, so
// ":_a1" names "_a1" but ":1a" has no name.
bool is_identifier_start(char c) { return is_ascii_alpha(c) || c == '$' || c == '_'; }
bool is_identifier_part(char c) { return is_identifier_start(c) || is_ascii_digit(c); }

// Gives the byte count of the UTF-8 sequence led by s[pos], judged from the lead byte alone. The
// count is clamped so that a sequence cut short at the end never runs past the string.
std::size_t code_point_length(std::string_view s, std::size_t pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  return std::min(len, s.size() - pos);
}

}  // namespace

PatternResult<std::vector<Token>> tokenize(std::string_view input, TokenizePolicy policy) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  // A tokenizing error: fatal when strict; when lenient the offending text becomes one token.
  // When lenient, the one character at `i` becomes an invalid-char token and tokenizing resumes
  // right after it.
  auto error = [&]() -> bool {
    if (policy == TokenizePolicy::strict) return false;
    tokens.push_back({TokenType::invalid_char, i, std::string(input.substr(i, 1))});
    i += 1;
    return true;
  };
  while (i < input.size()) {
    const char c = input[i];
    const std::size_t len = code_point_length(input, i);
    if (c == '*') {
      tokens.push_back({TokenType::asterisk, i, "*"});
      ++i;
    } else if (c == '+' || c == '?') {
      tokens.push_back({TokenType::other_modifier, i, std::string(1, c)});
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= input.size()) {
        if (!error()) return pattern_error("trailing backslash");
        continue;
      }
      // The token keeps only the escaped code point, without the backslash, while its offset
      // points at the backslash; "\é" gives one escaped_char token of two bytes.
      std::size_t vlen = code_point_length(input, i + 1);
      tokens.push_back({TokenType::escaped_char, i, std::string(input.substr(i + 1, vlen))});
      i += 1 + vlen;
    } else if (c == '{') {
      tokens.push_back({TokenType::open, i, "{"});
      ++i;
    } else if (c == '}') {
      tokens.push_back({TokenType::close, i, "}"});
      ++i;
    } else if (c == ':') {
      std::size_t pos = i + 1;
      while (pos < input.size()) {
        char n = input[pos];
        if (static_cast<unsigned char>(n) >= 0x80)
          return unsupported("non-ASCII group names are not supported");
        // The first byte after ':' must start an identifier, and scanning stops at the first byte
        // that no longer fits, so ":id/x" stops at '/'.
        if (pos == i + 1 ? !is_identifier_start(n) : !is_identifier_part(n)) break;
        ++pos;
      }
      if (pos == i + 1) {
        if (!error()) return pattern_error("missing group name");
        continue;
      }
      tokens.push_back({TokenType::name, i, std::string(input.substr(i + 1, pos - i - 1))});
      i = pos;
    } else if (c == '(') {
      // A custom regular expression: scanned as the standard scans it so that errors and
      // lenient tokens come out right, though matching one is not supported.
      int depth = 1;
      std::size_t pos = i + 1;
      const std::size_t start = pos;
      bool bad = false;
      while (pos < input.size()) {
        char r = input[pos];
        if (static_cast<unsigned char>(r) >= 0x80 || (pos == start && r == '?')) {
          bad = true;
          break;
        }
        if (r == '\\') {
          if (pos + 1 >= input.size() || static_cast<unsigned char>(input[pos + 1]) >= 0x80) {
            bad = true;
            break;
          }
          pos += 2;
          continue;
        }
        if (r == ')') {
          if (--depth == 0) {
            ++pos;
            break;
          }
        } else if (r == '(') {
          ++depth;
          // A nested group must open with '?', as in "(?:a)", so a plain capturing parenthesis
          // inside the expression is refused.
          if (pos + 1 >= input.size() || input[pos + 1] != '?') {
            bad = true;
            break;
          }
        }
        ++pos;
      }
      if (bad) {
        if (!error()) return pattern_error("invalid group");
        continue;
      }
      // Running out of input leaves depth above zero, and pos - start - 1 is the body length.
      // "(a+)" at 0 ends with pos 4 and body "a+", while "()" gives zero.
      if (depth != 0 || pos - start - 1 == 0) {
        if (!error()) return pattern_error("unbalanced or empty group");
        continue;
      }
      tokens.push_back({TokenType::regexp, i, std::string(input.substr(start, pos - start - 1))});
      i = pos;
    } else {
      tokens.push_back({TokenType::character, i, std::string(input.substr(i, len))});
      i += len;
    }
  }
  tokens.push_back({TokenType::end, input.size(), ""});
  return tokens;
}

}  // namespace tolvenmark::url::detail
