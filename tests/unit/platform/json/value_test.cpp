/*
 * Checks the generic value parser. Numbers keep whether they were unsigned, negative or
 * fractional, a repeated object key keeps its last value, and malformed texts give the same
 * messages and positions as record reading. Negative zero and integers past the u64 maximum become
 * floats, so no sign or magnitude is lost.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <limits>

namespace tolvenmark::json {
namespace {

TEST(ParseValue, KeepsTheKindOfEachNumber) {
  struct Case {
    const char* text;
    Value::value_t kind;
  };
  for (const Case& c :
       {Case{"1", Value::value_t::number_unsigned}, Case{"18446744073709551615", Value::value_t::number_unsigned},
        Case{"-1", Value::value_t::number_integer}, Case{"1.0", Value::value_t::number_float},
        Case{"1e0", Value::value_t::number_float}, Case{"-0", Value::value_t::number_float},
        Case{"18446744073709551616", Value::value_t::number_float}}) {
    auto value = parse_value(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    EXPECT_EQ(value->type(), c.kind) << c.text;
  }
  EXPECT_EQ(parse_value("18446744073709551615")->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

TEST(ParseValue, RepeatedKeyKeepsTheLastValue) {
  auto value = parse_value(R"({"b":1,"a":{"x":1},"b":[2]})");
  ASSERT_TRUE(value) << value.error();
  // The output also lists a before b, since compact writing sorts keys.
  EXPECT_EQ(write_compact(*value), R"({"a":{"x":1},"b":[2]})");
}

TEST(ParseValue, RefusesWhatTheRecordsRefuse) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{R"({"a":1} {})", "trailing characters at line 1 column 9"},
                        Case{"[1,]", "trailing comma at line 1 column 4"},
                        Case{"{\"a\":\n 01}", "invalid number at line 2 column 3"},
                        Case{"nul", "EOF while parsing a value at line 1 column 3"},
                        Case{"@", "expected value at line 1 column 1"},
                        Case{"[\"\\u12\"]", "invalid escape at line 1 column 8"}}) {
    auto value = parse_value(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tolvenmark::json
