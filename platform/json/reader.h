// Strict reading of JSON records.
//
// A record is described once, field by field, and read from a whole JSON text:
//
//   struct WindowedState { std::uint32_t width{}, height{}; std::int32_t x{}, y{}; bool maximized{}; };
//
//   const tolvenmark::json::Record<WindowedState>& windowed_state_record() {
//     static const auto record = tolvenmark::json::Record<WindowedState>("WindowedState")
//                                    .field("width", &WindowedState::width)
//                                    .field("height", &WindowedState::height)
//                                    .field("x", &WindowedState::x)
//                                    .field("y", &WindowedState::y)
//                                    .field("maximized", &WindowedState::maximized);
//     return record;
//   }
//   tolvenmark::Result<WindowedState> state = tolvenmark::json::read(text, windowed_state_record());
//
// Rules, the same for every record of the system:
// - A record is a JSON object whose keys may come in any order, each field exactly once, or
//   (unless the record says Positional::Refused) an array holding exactly one element per
//   field, in field order. Keys of other names are skipped, or refused with
//   UnknownKeys::Refuse.
// - A std::optional member may be missing or null (both mean absent); IfMissing::UseDefault
//   lets a missing field keep its default value (a present null is still a type error for a
//   non-optional member). Every other field is required.
// - Unsigned members (u8, u16, u32, u64) take only JSON integers without sign, fraction or
//   exponent within their range; the full u64 range reads exactly. Signed members take
//   integers in range; double members take any JSON number; strings must be valid UTF-8.
// - Whitespace may surround the value; anything else after it is refused ("trailing
//   characters"). Nesting deeper than 127 arrays and objects is refused.
//
// Error texts use the common wording of Rust's serde_json, for example
//   missing field `height` at line 1 column 13
//   unknown field `foo`, expected one of `path`, `sha256`, `byteLength` at line 1 column 6
//   invalid type: string "a", expected u32 at line 1 column 12
//   invalid length 2, expected struct Asset with 3 elements at line 1 column 9
// Positions: lines are 1-based; the column counts bytes from the start of the line and is
// the column of the last byte the reader consumed when it found the fault (so a fault found
// after a value is reported at that value's last byte, a record's missing field at its
// closing brace, and a fault found right after a line feed at column 0). Faults found by
// looking at the next byte without consuming it (an unexpected character, trailing
// characters) are reported at that byte's column.
//
// Callers include only this header; records with a field of any JSON value (tolvenmark::json::Value)
// include platform/json/value.h for that type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace tolvenmark::json {

enum class UnknownKeys { Skip, Refuse };
enum class Positional { Allowed, Refused };
enum class IfMissing { Fail, UseDefault };

namespace detail {

class Cursor;

// A reading fault; positioned once the reader knows where to report it.
struct Fault {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};
using Status = std::expected<void, Fault>;

Status read_unsigned(Cursor& cursor, std::uint64_t max, std::string_view expected, std::uint64_t& out);
Status read_signed(Cursor& cursor, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out);
Status read_float(Cursor& cursor, double& out);
Status read_bool(Cursor& cursor, bool& out);
Status read_string(Cursor& cursor, std::string& out);
Status read_value(Cursor& cursor, nlohmann::json& out);
// Consumes a null and sets is_null; otherwise consumes nothing but whitespace.
Status read_null(Cursor& cursor, bool& is_null);
// Reads an array, calling element once per element.
Status read_sequence(Cursor& cursor, const std::function<Status(Cursor&)>& element);
// Reads an object with string keys, calling entry once per member (a repeated key calls it again).
Status read_map(Cursor& cursor, const std::function<Status(Cursor&, std::string)>& entry);

struct FieldShape {
  std::string name;
  std::function<Status(Cursor&, void*)> read;
  bool may_be_missing = false;     // a missing key keeps the member's value
  bool default_when_short = false;  // a positional array may end before this field
};

struct RecordShape {
  std::string name;
  UnknownKeys unknown_keys = UnknownKeys::Skip;
  Positional positional = Positional::Allowed;
  std::vector<FieldShape> fields;
};

Status read_record(Cursor& cursor, const RecordShape& shape, void* out);

// Reads one whole JSON text with body; the error text carries the position.
tolvenmark::Result<void> read_document(std::string_view text, const std::function<Status(Cursor&)>& body);

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <typename T>
struct DefaultDecoder;

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct DefaultDecoder<T> {
  Status operator()(Cursor& cursor, T& out) const {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t value = 0;
      auto status = read_unsigned(cursor, std::numeric_limits<T>::max(), integer_name<T>(), value);
      if (status) out = static_cast<T>(value);
      return status;
    } else {
      std::int64_t value = 0;
      auto status = read_signed(cursor, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                integer_name<T>(), value);
      if (status) out = static_cast<T>(value);
      return status;
    }
  }
};

template <>
struct DefaultDecoder<bool> {
  Status operator()(Cursor& cursor, bool& out) const { return read_bool(cursor, out); }
};
template <>
struct DefaultDecoder<double> {
  Status operator()(Cursor& cursor, double& out) const { return read_float(cursor, out); }
};
template <>
struct DefaultDecoder<std::string> {
  Status operator()(Cursor& cursor, std::string& out) const { return read_string(cursor, out); }
};
template <>
struct DefaultDecoder<nlohmann::json> {
  Status operator()(Cursor& cursor, nlohmann::json& out) const { return read_value(cursor, out); }
};

// The wrappers below apply an element decoder to optional, list and map members.
template <typename D>
struct OptionalOf {
  D element;
  template <typename T>
  Status operator()(Cursor& cursor, std::optional<T>& out) const {
    bool is_null = false;
    if (auto status = read_null(cursor, is_null); !status) return status;
    if (is_null) {
      out.reset();
      return {};
    }
    T value{};
    if (auto status = element(cursor, value); !status) return status;
    out = std::move(value);
    return {};
  }
};

template <typename D>
struct ListOf {
  D element;
  template <typename T>
  Status operator()(Cursor& cursor, std::vector<T>& out) const {
    out.clear();
    return read_sequence(cursor, [&](Cursor& c) -> Status {
      T value{};
      if (auto status = element(c, value); !status) return status;
      out.push_back(std::move(value));
      return {};
    });
  }
};

template <typename D>
struct MapOf {
  D element;
  template <typename T>
  Status operator()(Cursor& cursor, std::map<std::string, T>& out) const {
    out.clear();
    return read_map(cursor, [&](Cursor& c, std::string key) -> Status {
      T value{};
      if (auto status = element(c, value); !status) return status;
      out.insert_or_assign(std::move(key), std::move(value));  // a repeated key: the last one counts
      return {};
    });
  }
};

template <typename T>
struct DefaultDecoder<std::optional<T>> : OptionalOf<DefaultDecoder<T>> {};
template <typename T>
struct DefaultDecoder<std::vector<T>> : ListOf<DefaultDecoder<T>> {};
template <typename T>
struct DefaultDecoder<std::map<std::string, T>> : MapOf<DefaultDecoder<T>> {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename M, typename D>
auto adapt_decoder(D decoder) {
  if constexpr (std::is_invocable_r_v<Status, const D&, Cursor&, M&>) {
    return decoder;
  } else if constexpr (IsOptional<M>::value) {
    return OptionalOf<decltype(adapt_decoder<typename M::value_type>(decoder))>{
        adapt_decoder<typename M::value_type>(decoder)};
  } else {
    using Element = typename M::value_type;
    if constexpr (std::is_same_v<M, std::vector<Element>>) {
      return ListOf<D>{decoder};
    } else {
      return MapOf<D>{decoder};
    }
  }
}

}  // namespace detail

// The description of one record type T (default-constructible). A Record is itself a decoder,
// so it can be given to field() of another record for a nested record, an optional one, a
// list of them (std::vector) or a map of them keyed by text (std::map<std::string, ...>).
template <typename T>
  requires std::is_class_v<T>
class Record {
 public:
  // name: the record's name in error texts ("Asset" gives "struct Asset").
  explicit Record(std::string name, UnknownKeys unknown_keys = UnknownKeys::Skip,
                  Positional positional = Positional::Allowed) {
    shape_.name = std::move(name);
    shape_.unknown_keys = unknown_keys;
    shape_.positional = positional;
  }

  // A field read by the member's own type (integers, bool, double, std::string, tolvenmark::json::Value,
  // and std::optional / std::vector / std::map<std::string, ...> of those).
  template <typename M>
  Record& field(std::string name, M T::*member, IfMissing if_missing = IfMissing::Fail) {
    return field(std::move(name), member, detail::DefaultDecoder<M>{}, if_missing);
  }

  // A field read by decoder, usually another Record; the member may also be an optional,
  // a std::vector or a std::map<std::string, ...> of the decoder's type.
  template <typename M, typename D>
  Record& field(std::string name, M T::*member, D decoder, IfMissing if_missing = IfMissing::Fail) {
    auto adapted = detail::adapt_decoder<M>(std::move(decoder));
    detail::FieldShape shape;
    shape.name = std::move(name);
    shape.may_be_missing = detail::IsOptional<M>::value || if_missing == IfMissing::UseDefault;
    shape.default_when_short = if_missing == IfMissing::UseDefault;
    shape.read = [member, adapted](detail::Cursor& cursor, void* record) {
      return adapted(cursor, static_cast<T*>(record)->*member);
    };
    shape_.fields.push_back(std::move(shape));
    return *this;
  }

  detail::Status operator()(detail::Cursor& cursor, T& out) const {
    return detail::read_record(cursor, shape_, &out);
  }

 private:
  detail::RecordShape shape_;
};

// Reads a whole JSON text as a T, with a Record<T> or another decoder.
template <typename T, typename D>
tolvenmark::Result<T> read(std::string_view text, const D& decoder) {
  T value{};
  auto status = detail::read_document(text, [&](detail::Cursor& cursor) { return decoder(cursor, value); });
  if (!status) return std::unexpected(std::move(status).error());
  return value;
}

template <typename T>
  requires std::is_class_v<T>
tolvenmark::Result<T> read(std::string_view text, const Record<T>& record) {
  return read<T, Record<T>>(text, record);
}

// Reads a whole JSON text as a list of records: "[{...}, {...}]".
template <typename T>
  requires std::is_class_v<T>
tolvenmark::Result<std::vector<T>> read_list(std::string_view text, const Record<T>& record) {
  return read<std::vector<T>>(text, detail::ListOf<Record<T>>{record});
}

// Reads a whole JSON text as a plain T (a number, a string, a list...).
template <typename T>
tolvenmark::Result<T> read(std::string_view text) {
  return read<T>(text, detail::DefaultDecoder<T>{});
}

}  // namespace tolvenmark::json
