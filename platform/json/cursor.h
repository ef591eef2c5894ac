// The reading position inside one JSON text and the lexical steps of the reader. Internal to
// platform/json: reader.cpp and value.cpp build on it.
//
// Each step consumes exactly what Rust's serde_json consumes for the same step, so that
// error positions match the ones documented in reader.h: error() reports the last consumed
// byte, peek_error() the byte after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/reader.h"

namespace tolvenmark::json::detail {

// A JSON number as the lexer classifies it: a non-negative integer that fits u64, a negative
// integer that fits i64, or a double (fractions, exponents, "-0" and integers out of range).
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// How a number or a string is consumed: read for its value, or skipped over (a skipped
// value is checked only for well-formedness, as serde_json does for ignored fields).
enum class Lexing { Read, Skip };

inline constexpr int kMaxDepth = 128;

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  // A reader whose nesting limit is `max_depth` arrays and objects instead of serde_json's.
  Cursor(std::string_view text, int max_depth) : text_(text), depth_left_(max_depth + 1) {}

  Fault error(std::string message) const { return at(index_, std::move(message)); }
  Fault peek_error(std::string message) const {
    return at(index_ + 1 < text_.size() ? index_ + 1 : text_.size(), std::move(message));
  }
  // Gives an unpositioned fault the current position.
  Fault fix(Fault fault) const {
    if (!fault.positioned) return error(std::move(fault.message));
    return fault;
  }

  std::optional<unsigned char> peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
  }
  unsigned char peek_or_null() const { return peek().value_or(0); }
  void eat() { ++index_; }
  std::optional<unsigned char> next() {
    auto c = peek();
    if (c) ++index_;
    return c;
  }
  // Skips JSON whitespace and yields the next byte without consuming it.
  std::optional<unsigned char> skip_whitespace();

  // After the first byte of "null", "true" or "false": the rest of the word.
  Status parse_ident(std::string_view rest);
  // After the opening quotation mark: the string up to and including the closing one.
  Status parse_string(std::string& out);
  Status skip_string();
  // At the first digit, or after a leading "-" (positive false).
  Status parse_number(bool positive, Number& out, Lexing lexing = Lexing::Read);
  // One whole value of any form, checked but not kept.
  Status skip_value();

  // The "invalid type" fault for the value that starts here; consumes a scalar value so the
  // fault is reported after it, as serde_json does.
  Fault invalid_type(std::string_view expected);

  // Around "[" and "{": serde_json's nesting limit.
  Status enter();
  void leave() { ++depth_left_; }

  // The closing brackets after a container's content.
  Status end_map();
  Status end_seq();

 private:
  Fault at(std::size_t index, std::string message) const;

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_left_ = kMaxDepth;
};

// read_document's steps on a cursor made by the caller.
tolvenmark::Result<void> read_document(Cursor& cursor, const std::function<Status(Cursor&)>& body);

// "integer `5`", "floating point `1.0`": a number as the error texts name it.
std::string describe_number(const Number& number);
// "invalid type: <unexpected>, expected <expected>".
std::string invalid_type_text(std::string_view unexpected, std::string_view expected);

}  // namespace tolvenmark::json::detail
