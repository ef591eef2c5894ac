// Writing JSON texts in a fixed member order.
//
// Writer builds a document call by call, in exactly the order of the calls, for formats
// whose member order is fixed (a runtime-log line, an asset record, a progress message):
//
//   tolvenmark::json::Writer w;
//   w.begin_object().key("received").unsigned_number(512).key("source").string("cache").end_object();
//   w.text();  // {"received":512,"source":"cache"}
//
// For documents held as values with sorted keys, see write_compact / write_pretty in
// platform/json/value.h (which also writes a Value into a Writer).
//
// Both layouts share the forms of scalars:
// - strings: \" \\ and \b \f \n \r \t escaped, other characters below U+0020 as \u00xx in
//   lower-case hex, everything else ("/", DEL and non-ASCII) unchanged as UTF-8; a byte that
//   is not valid UTF-8 is written as U+FFFD;
// - integers in plain decimal; doubles in the shortest form that reads back to the same value:
//   in plain decimal for magnitudes from 1e-5 up to below 1e16, with ".0" on whole numbers
//   (60.0, 1.5, 0.00001, 1000000000000000.0), otherwise with an exponent such as 1e16, 1e-6,
//   1.5e-7 or 1e20 (no "+" and no leading zeros); NaN and infinities as null.
// Layout::Compact has no whitespace at all. Layout::Pretty puts each member and element on a
// line of its own, indented by two spaces per level, writes `"key": value`, keeps empty
// arrays and objects as [] and {}, and ends without a line feed.
//
// The calls must form one well-nested value: key() only directly inside an object, before
// each member's value. A misuse is a programming error (checked by assertions in debug builds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenmark::json {

enum class Layout { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& unsigned_number(std::uint64_t value);
  Writer& signed_number(std::int64_t value);
  Writer& float_number(double value);
  Writer& boolean(bool value);
  Writer& null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool object = false;
    bool empty = true;
  };

  void before_value();
  void new_line(std::size_t depth);
  Writer& open(char bracket, bool object);
  Writer& close(char bracket, bool object);

  Layout layout_;
  std::string out_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
};

}  // namespace tolvenmark::json
