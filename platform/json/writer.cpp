/*
 * Builds JSON text step by step in out_, with a stack of open arrays and objects in frames_. Every
 * value first passes through before_value, which adds the comma and, in Pretty layout, the line
 * break and indent. Inside an object a value must follow key(), which sets after_key_ so that the
 * value adds no separator.
 */
#include "platform/json/writer.h"

#include <cassert>
#include <charconv>

#include "platform/json/float_text.h"
#include "platform/json/utf8.h"

namespace tolvenmark::json {

void Writer::new_line(std::size_t depth) {
  if (layout_ != Layout::Pretty) return;
  out_.push_back('\n');
  // Pretty indents by two spaces per depth, and Compact adds nothing.
  out_.append(2 * depth, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value needs no separator.
  if (frames_.empty()) return;
  Frame& frame = frames_.back();
  assert(!frame.object && "a value inside an object needs its key first");
  if (!frame.empty) out_.push_back(',');
  frame.empty = false;
  new_line(frames_.size());
}

Writer& Writer::open(char bracket, bool object) {
  before_value();
  out_.push_back(bracket);
  frames_.push_back(Frame{object, true});
  return *this;
}

Writer& Writer::close(char bracket, bool object) {
  assert(!frames_.empty() && frames_.back().object == object && !after_key_);
  (void)object;
  const bool empty = frames_.back().empty;
  frames_.pop_back();
  // The frame is popped first, so the closing bracket sits at the outer indent. An empty container
  // stays as {} or [] with no line break.
  if (!empty) new_line(frames_.size());
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::begin_object() { return open('{', true); }
Writer& Writer::end_object() { return close('}', true); }
Writer& Writer::begin_array() { return open('[', false); }
Writer& Writer::end_array() { return close(']', false); }

Writer& Writer::key(std::string_view name) {
  assert(!frames_.empty() && frames_.back().object && !after_key_);
  Frame& frame = frames_.back();
  if (!frame.empty) out_.push_back(',');
  frame.empty = false;
  new_line(frames_.size());
  detail::append_json_string(out_, name);
  // In Pretty layout {"a":[1]} becomes {, then \n  "a": [, then \n    1, then \n  ], then \n}.
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  detail::append_json_string(out_, text);
  return *this;
}

Writer& Writer::unsigned_number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::signed_number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::float_number(double value) {
  before_value();
  out_ += detail::float_json_text(value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

}  // namespace tolvenmark::json
