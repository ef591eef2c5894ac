/*
 * Reads typed values out of JSON text through a Cursor: each read function skips whitespace,
 * checks the value's first byte and either lexes it or reports what it found through invalid_type.
 * Arrays, maps and records share within_brackets, which charges the nesting limit, runs a content
 * callback and then checks the closing bracket; next_element and next_key handle the commas
 * between items. Records follow a RecordShape whose fields read themselves into an opaque out
 * pointer, positionally or by key. read_document runs a caller's body, requires only whitespace
 * after it and turns the final fault into a message with line and column.
 */
#include "platform/json/reader.h"

#include <fmt/format.h>

#include "platform/json/cursor.h"

namespace tolvenmark::json::detail {
namespace {

Status failed(Fault fault) { return std::unexpected(std::move(fault)); }

// An array (`sequence`) or object whose opening bracket is next, its inside read by `content`. The
// result is formed as serde_json forms it: the closing bracket is looked for even after a fault
// inside, and a fault that has no position yet is placed where the reader stopped.
template <typename Content>
Status within_brackets(Cursor& cursor, bool sequence, Content&& content) {
  // The limit is charged before the bracket is eaten, and leave() runs before the closing check,
  // so depth counts only containers still open.
  if (auto status = cursor.enter(); !status) return status;
  cursor.eat();
  Status inside = content();
  cursor.leave();
  Status closing = sequence ? cursor.end_seq() : cursor.end_map();
  // A fault from the content wins over one from the closing bracket; an unpositioned content fault
  // is placed where the closing check left the cursor.
  if (!inside) return failed(cursor.fix(std::move(inside).error()));
  if (!closing) return failed(cursor.fix(std::move(closing).error()));
  return {};
}

// The next element of an array: true when there is one, false at "]".
std::expected<bool, Fault> next_element(Cursor& cursor, bool& first) {
  // first marks the first call: the first element needs no comma and later ones need one. A comma
  // right before the closing bracket, as in [1,], is a trailing comma, and the end of the text
  // after a comma is an EOF fault.
  auto c = cursor.skip_whitespace();
  if (!c) return std::unexpected(cursor.peek_error("EOF while parsing a list"));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    cursor.eat();
    c = cursor.skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(cursor.peek_error("expected `,` or `]`"));
  }
  if (!c) return std::unexpected(cursor.peek_error("EOF while parsing a value"));
  if (*c == ']') return std::unexpected(cursor.peek_error("trailing comma"));
  return true;
}

// The next key of an object, or nothing at "}".
std::expected<std::optional<std::string>, Fault> next_key(Cursor& cursor, bool& first) {
  auto c = cursor.skip_whitespace();
  if (!c) return std::unexpected(cursor.peek_error("EOF while parsing an object"));
  if (*c == '}') return std::nullopt;
  if (*c == ',' && !first) {
    cursor.eat();
    c = cursor.skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(cursor.peek_error("expected `,` or `}`"));
  }
  if (!c) return std::unexpected(cursor.peek_error("EOF while parsing a value"));
  // After a comma another key is required, so a second comma or the closing brace is a trailing
  // comma, and a key must be a string.
  if (*c == ',' || *c == '}') return std::unexpected(cursor.peek_error("trailing comma"));
  if (*c != '"') return std::unexpected(cursor.peek_error("key must be a string"));
  cursor.eat();
  std::string key;
  if (auto status = cursor.parse_string(key); !status) return std::unexpected(std::move(status).error());
  return key;
}

Status object_colon(Cursor& cursor) {
  auto c = cursor.skip_whitespace();
  if (!c) return failed(cursor.peek_error("EOF while parsing an object"));
  if (*c != ':') return failed(cursor.peek_error("expected `:`"));
  cursor.eat();
  return {};
}

// Reads a number as serde_json's number deserialization does and hands it to accept, which
// may refuse it with an unpositioned fault (placed right after the number).
template <typename Accept>
Status read_number(Cursor& cursor, std::string_view expected, Accept accept) {
  auto c = cursor.skip_whitespace();
  if (!c) return failed(cursor.peek_error("EOF while parsing a value"));
  const bool negative = *c == '-';
  // A minus sign is eaten here and parse_number is told the number is negative; a byte that starts
  // no number gives an invalid type fault.
  if (!negative && !(*c >= '0' && *c <= '9')) return failed(cursor.invalid_type(expected));
  if (negative) cursor.eat();
  Number number;
  if (auto status = cursor.parse_number(!negative, number); !status) return status;
  if (auto status = accept(number); !status) return failed(cursor.fix(std::move(status).error()));
  return {};
}

// Invalid value is for integers of the right form but wrong size or sign; invalid_float names a
// double where an integer is wanted as an invalid type. Both carry only a message, so read_number
// places them after the number.
Fault invalid_value(const Number& number, std::string_view expected) {
  return Fault{fmt::format("invalid value: {}, expected {}", describe_number(number), expected)};
}

Fault invalid_float(const Number& number, std::string_view expected) {
  return Fault{invalid_type_text(describe_number(number), expected)};
}

// No fields gives there are no fields, two give expected `a` or `b`, three give expected one of
// `a`, `b`, `c`.
std::string one_of(const std::vector<FieldShape>& fields) {
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return fmt::format("expected `{}`", fields[0].name);
  if (fields.size() == 2) return fmt::format("expected `{}` or `{}`", fields[0].name, fields[1].name);
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", fields[i].name);
  }
  return text;
}

Status record_from_sequence(Cursor& cursor, const RecordShape& shape, void* out) {
  // Once the closing bracket is reached, each later call sees it again, so remaining
  // default_when_short fields are skipped and the first other one stops with its index: a
  // three-field struct S given [1], with field 1 lacking default_when_short, yields invalid length
  // 1, expected struct S with 3 elements. Elements beyond the fields are left for end_seq, which
  // reports trailing characters.
  bool first = true;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    auto more = next_element(cursor, first);
    if (!more) return failed(std::move(more).error());
    if (!*more) {
      if (shape.fields[i].default_when_short) continue;
      const std::size_t count = shape.fields.size();
      return failed(Fault{fmt::format("invalid length {}, expected struct {} with {} element{}", i, shape.name,
                                      count, count == 1 ? "" : "s")});
    }
    if (auto status = shape.fields[i].read(cursor, out); !status) return status;
  }
  return {};
}

Status record_from_object(Cursor& cursor, const RecordShape& shape, void* out) {
  std::vector<bool> seen(shape.fields.size(), false);
  bool first = true;
  while (true) {
    auto key = next_key(cursor, first);
    if (!key) return failed(std::move(key).error());
    if (!*key) break;
    std::size_t index = 0;
    while (index < shape.fields.size() && shape.fields[index].name != **key) ++index;
    const bool known = index < shape.fields.size();
    // Unknown and duplicate keys are refused before the colon is read; an unknown key that is let
    // through has its value checked and dropped by skip_value.
    if (!known && shape.unknown_keys == UnknownKeys::Refuse) {
      return failed(Fault{fmt::format("unknown field `{}`, {}", **key, one_of(shape.fields))});
    }
    if (known && seen[index]) return failed(Fault{fmt::format("duplicate field `{}`", **key)});
    if (auto status = object_colon(cursor); !status) return status;
    if (known) {
      if (auto status = shape.fields[index].read(cursor, out); !status) return status;
      // A field is marked seen only after its value reads successfully.
      seen[index] = true;
    } else if (auto status = cursor.skip_value(); !status) {
      return status;
    }
  }
  // After the closing brace, the first unseen field in shape order that may not be missing is
  // reported.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && !shape.fields[i].may_be_missing) {
      return failed(Fault{fmt::format("missing field `{}`", shape.fields[i].name)});
    }
  }
  return {};
}

}  // namespace

Status read_unsigned(Cursor& cursor, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  // Only non-negative integers up to max are accepted: with max 255, both 256 and -1 give invalid
  // value, while 1.0 gives invalid type.
  return read_number(cursor, expected, [&](const Number& number) -> Status {
    switch (number.kind) {
      case Number::Kind::Unsigned:
        if (number.u > max) return failed(invalid_value(number, expected));
        out = number.u;
        return {};
      case Number::Kind::Signed: return failed(invalid_value(number, expected));
      case Number::Kind::Float: break;
    }
    return failed(invalid_float(number, expected));
  });
}

Status read_signed(Cursor& cursor, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out) {
  // Non-negative integers are checked against max only, negative ones against both bounds; a
  // double is an invalid type.
  return read_number(cursor, expected, [&](const Number& number) -> Status {
    switch (number.kind) {
      case Number::Kind::Unsigned:
        if (number.u > static_cast<std::uint64_t>(max)) return failed(invalid_value(number, expected));
        out = static_cast<std::int64_t>(number.u);
        return {};
      case Number::Kind::Signed:
        if (number.i < min || number.i > max) return failed(invalid_value(number, expected));
        out = number.i;
        return {};
      case Number::Kind::Float: break;
    }
    return failed(invalid_float(number, expected));
  });
}

Status read_float(Cursor& cursor, double& out) {
  // Any number is accepted; integers are converted to the nearest double, so ones above 2^53 may
  // lose low digits.
  return read_number(cursor, "f64", [&](const Number& number) -> Status {
    switch (number.kind) {
      case Number::Kind::Unsigned: out = static_cast<double>(number.u); break;
      case Number::Kind::Signed: out = static_cast<double>(number.i); break;
      case Number::Kind::Float: out = number.f; break;
    }
    return {};
  });
}

Status read_bool(Cursor& cursor, bool& out) {
  auto c = cursor.skip_whitespace();
  if (!c) return failed(cursor.peek_error("EOF while parsing a value"));
  if (*c == 't' || *c == 'f') {
    cursor.eat();
    // out is set from the first byte before the rest of the word is checked, so it is written even
    // when the word fails, as in trux.
    out = *c == 't';
    return cursor.parse_ident(out ? "rue" : "alse");
  }
  return failed(cursor.invalid_type("a boolean"));
}

Status read_string(Cursor& cursor, std::string& out) {
  auto c = cursor.skip_whitespace();
  if (!c) return failed(cursor.peek_error("EOF while parsing a value"));
  if (*c != '"') return failed(cursor.invalid_type("a string"));
  cursor.eat();
  return cursor.parse_string(out);
}

Status read_null(Cursor& cursor, bool& is_null) {
  is_null = false;
  // Nothing is consumed unless the next byte is n, so for any other value, or at the end of the
  // text, is_null stays false and the caller reads the value itself.
  if (cursor.skip_whitespace() != 'n') return {};
  cursor.eat();
  is_null = true;
  return cursor.parse_ident("ull");
}

Status read_sequence(Cursor& cursor, const std::function<Status(Cursor&)>& element) {
  auto c = cursor.skip_whitespace();
  if (!c) return failed(cursor.peek_error("EOF while parsing a value"));
  if (*c != '[') return failed(cursor.invalid_type("a sequence"));
  return within_brackets(cursor, true, [&]() -> Status {
    bool first = true;
    while (true) {
      auto more = next_element(cursor, first);
      if (!more) return failed(std::move(more).error());
      if (!*more) return {};
      if (auto status = element(cursor); !status) return status;
    }
  });
}

Status read_map(Cursor& cursor, const std::function<Status(Cursor&, std::string)>& entry) {
  auto c = cursor.skip_whitespace();
  if (!c) return failed(cursor.peek_error("EOF while parsing a value"));
  if (*c != '{') return failed(cursor.invalid_type("a map"));
  return within_brackets(cursor, false, [&]() -> Status {
    bool first = true;
    while (true) {
      auto key = next_key(cursor, first);
      if (!key) return failed(std::move(key).error());
      if (!*key) return {};
      if (auto status = object_colon(cursor); !status) return status;
      // Each key is moved into entry, which must read the value; a repeated key is passed on each
      // time it appears.
      if (auto status = entry(cursor, std::move(**key)); !status) return status;
    }
  });
}

Status read_record(Cursor& cursor, const RecordShape& shape, void* out) {
  auto c = cursor.skip_whitespace();
  if (!c) return failed(cursor.peek_error("EOF while parsing a value"));
  // An array is read positionally only when the shape allows it; otherwise an opening bracket is
  // an invalid type naming struct and the shape's name.
  const bool as_sequence = *c == '[' && shape.positional == Positional::Allowed;
  if (!as_sequence && *c != '{') return failed(cursor.invalid_type("struct " + shape.name));
  return within_brackets(cursor, as_sequence, [&] {
    return as_sequence ? record_from_sequence(cursor, shape, out) : record_from_object(cursor, shape, out);
  });
}

tolvenmark::Result<void> read_document(std::string_view text, const std::function<Status(Cursor&)>& body) {
  // This cursor has the default nesting limit.
  Cursor cursor(text);
  return read_document(cursor, body);
}

tolvenmark::Result<void> read_document(Cursor& cursor, const std::function<Status(Cursor&)>& body) {
  Status status = body(cursor);
  // After a successful body only whitespace may remain; anything else is trailing characters.
  if (status && cursor.skip_whitespace()) status = failed(cursor.peek_error("trailing characters"));
  if (status) return {};
  // The fault gets a position if it has none and is formatted as its message followed by at line L
  // column C.
  const Fault fault = cursor.fix(std::move(status).error());
  return tolvenmark::fail(fmt::format("{} at line {} column {}", fault.message, fault.line, fault.column));
}

}  // namespace tolvenmark::json::detail
