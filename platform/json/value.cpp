/*
 * Connects the strict reader to nlohmann::json values and connects those values back to the
 * Writer. read_value looks at the next byte to choose a branch and recurses through read_sequence
 * and read_map, so arrays and objects get the reader's depth limit and error positions.
 * write_value walks a Value and drives a Writer, and write_compact and write_pretty wrap it to
 * produce text.
 */
#include "platform/json/value.h"

#include "platform/json/cursor.h"
#include "platform/json/reader.h"

namespace tolvenmark::json {

namespace detail {

Status read_value(Cursor& cursor, nlohmann::json& out) {
  // The byte is only looked at here. Each scalar branch eats it before parsing the rest, so a
  // fault at this byte is reported at its column.
  auto c = cursor.skip_whitespace();
  if (!c) return std::unexpected(cursor.peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      cursor.eat();
      out = nullptr;
      return cursor.parse_ident("ull");
    case 't':
    case 'f':
      cursor.eat();
      // out is set before the rest of the word is checked, so after a fault the returned status
      // counts, not out.
      out = *c == 't';
      return cursor.parse_ident(*c == 't' ? "rue" : "alse");
    case '"': {
      cursor.eat();
      std::string text;
      auto status = cursor.parse_string(text);
      if (status) out = std::move(text);
      return status;
    }
    // The bracket is not eaten here because read_sequence and read_map read the whole array or
    // object themselves.
    case '[':
      out = nlohmann::json::array();
      return read_sequence(cursor, [&](Cursor& c2) -> Status {
        nlohmann::json element;
        if (auto status = read_value(c2, element); !status) return status;
        out.push_back(std::move(element));
        return {};
      });
    case '{':
      out = nlohmann::json::object();
      return read_map(cursor, [&](Cursor& c2, std::string key) -> Status {
        nlohmann::json member;
        if (auto status = read_value(c2, member); !status) return status;
        // operator[] assigns over an earlier member with the same key.
        out[std::move(key)] = std::move(member);
        return {};
      });
    default:
      break;
  }
  const bool negative = *c == '-';
  // A leading + or . is refused here, at that byte.
  if (!negative && !(*c >= '0' && *c <= '9')) return std::unexpected(cursor.peek_error("expected value"));
  if (negative) cursor.eat();
  Number number;
  // The minus sign is eaten first and passed as !negative: "-5" gives Signed -5, "7" gives
  // Unsigned 7 and "1.5" gives Float 1.5.
  if (auto status = cursor.parse_number(!negative, number); !status) return status;
  switch (number.kind) {
    case Number::Kind::Unsigned: out = number.u; break;
    case Number::Kind::Signed: out = number.i; break;
    case Number::Kind::Float: out = number.f; break;
  }
  return {};
}

}  // namespace detail

tolvenmark::Result<Value> parse_value(std::string_view text) { return read<Value>(text); }

// Works like the overload above, but the Cursor is built with the caller's max_depth as its
// nesting limit.
tolvenmark::Result<Value> parse_value(std::string_view text, int max_depth) {
  Value value;
  detail::Cursor cursor(text, max_depth);
  auto status = detail::read_document(cursor, [&](detail::Cursor& at) { return detail::read_value(at, value); });
  if (!status) return std::unexpected(std::move(status).error());
  return value;
}

void write_value(Writer& writer, const Value& value) {
  switch (value.type()) {
    case Value::value_t::object:
      writer.begin_object();
      for (const auto& member : value.items()) {
        // Each key is written before its value, which is the order Writer::key and before_value
        // require inside an object.
        writer.key(member.key());
        write_value(writer, member.value());
      }
      writer.end_object();
      return;
    case Value::value_t::array:
      writer.begin_array();
      for (const auto& element : value) write_value(writer, element);
      writer.end_array();
      return;
    case Value::value_t::string: writer.string(value.get_ref<const std::string&>()); return;
    case Value::value_t::boolean: writer.boolean(value.get<bool>()); return;
    case Value::value_t::number_unsigned: writer.unsigned_number(value.get<std::uint64_t>()); return;
    case Value::value_t::number_integer: writer.signed_number(value.get<std::int64_t>()); return;
    case Value::value_t::number_float: writer.float_number(value.get<double>()); return;
    case Value::value_t::null:
    // read_value never produces binary or discarded values; they are written as null so that every
    // type gives output.
    case Value::value_t::binary:
    case Value::value_t::discarded: writer.null(); return;
  }
}

std::string write_compact(const Value& value) {
  Writer writer(Layout::Compact);
  write_value(writer, value);
  return writer.take();
}

std::string write_pretty(const Value& value) {
  Writer writer(Layout::Pretty);
  write_value(writer, value);
  return writer.take();
}

}  // namespace tolvenmark::json
