/*
 * Checks the JSON writers. write_compact and write_pretty render a Value with keys sorted at every
 * depth, while Writer emits keys and values in exactly the order its chained calls make them. A
 * shared sample document covers escapes, number kinds and empty containers for both renderings,
 * and a float table checks that each printed value reads back as the same double.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json/value.h"

namespace tolvenmark::json {
namespace {

// One document with everything the writers must get right: key order at every depth, Chinese
// text, control characters, "/" and DEL, integers of both signs, whole and fractional floats,
// empty containers.
Value sample_document() {
  Value doc = Value::object();
  // Characters below 0x20 are written as escapes, using the short form where one exists. DEL, the
  // slash and non-ASCII text are written as raw bytes.
  doc["privacy"] = "包含本次\u0001和\u001f上次\x7f/路径\"\\\b\f\n\r\t";
  doc["schemaVersion"] = 3u;
  doc["native"] = {{"persisted", true}, {"events", Value::array()}, {"previousSession", Value::array()}};
  doc["page"] = nullptr;
  doc["Zeta"] = Value::object();
  doc["performance"] = {{"fps", 60.0}, {"ratio", 1.5}, {"offset", -7}, {"big", 1e20}};
  doc["list"] = {1u, Value::object({{"b", 2u}, {"a", 1u}}), Value::array({false})};
  return doc;
}

TEST(WriteValue, CompactFormHasSortedKeysAndNoWhitespace) {
  // Keys sort by byte value, so the capitalised Zeta comes before list; there is no whitespace
  // anywhere.
  EXPECT_EQ(write_compact(sample_document()),
            "{\"Zeta\":{},\"list\":[1,{\"a\":1,\"b\":2},[false]],"
            "\"native\":{\"events\":[],\"persisted\":true,\"previousSession\":[]},\"page\":null,"
            "\"performance\":{\"big\":1e20,\"fps\":60.0,\"offset\":-7,\"ratio\":1.5},"
            "\"privacy\":\"包含本次\\u0001和\\u001f上次\x7f/路径\\\"\\\\\\b\\f\\n\\r\\t\",\"schemaVersion\":3}");
}

TEST(WriteValue, PrettyFormIndentsByTwoAndEndsWithoutLineFeed) {
  EXPECT_EQ(write_pretty(sample_document()),
            "{\n"
            "  \"Zeta\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": 1,\n"
            "      \"b\": 2\n"
            "    },\n"
            "    [\n"
            "      false\n"
            "    ]\n"
            "  ],\n"
            "  \"native\": {\n"
            "    \"events\": [],\n"
            "    \"persisted\": true,\n"
            "    \"previousSession\": []\n"
            "  },\n"
            "  \"page\": null,\n"
            "  \"performance\": {\n"
            "    \"big\": 1e20,\n"
            "    \"fps\": 60.0,\n"
            "    \"offset\": -7,\n"
            "    \"ratio\": 1.5\n"
            "  },\n"
            "  \"privacy\": \"包含本次\\u0001和\\u001f上次\x7f/路径\\\"\\\\\\b\\f\\n\\r\\t\",\n"
            "  \"schemaVersion\": 3\n"
            "}");
  // Empty containers stay on one line in pretty form, and there is no final line feed.
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
}

TEST(WriteValue, FloatsUseTheShortestFormThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole floats keep a .0 so they read back as floats. 1e15 is written out in full but 1e16
  // switches to an exponent, and 0.00001 stays decimal while 0.000001 becomes 1e-6. NaN and
  // infinity have no JSON form and are written as null, which is why they skip the read-back
  // check.
  for (const Case& c :
       {Case{60.0, "60.0"}, Case{1.5, "1.5"}, Case{0.1, "0.1"}, Case{-0.0, "-0.0"}, Case{0.0, "0.0"},
        Case{1e15, "1000000000000000.0"}, Case{1e16, "1e16"}, Case{1e20, "1e20"}, Case{1.25e21, "1.25e21"},
        Case{0.0001, "0.0001"}, Case{0.00001, "0.00001"}, Case{0.000001, "1e-6"}, Case{1.5e-7, "1.5e-7"},
        Case{123456.789, "123456.789"}, Case{std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        Case{5e-324, "5e-324"}, Case{std::nan(""), "null"}, Case{std::numeric_limits<double>::infinity(), "null"}}) {
    EXPECT_EQ(write_compact(Value(c.value)), c.text) << c.text;
    if (std::isfinite(c.value)) {
      auto back = parse_value(c.text);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->get<double>(), c.value) << c.text;
    }
  }
}

TEST(WriteValue, InvalidUtf8IsReplacedSoTheOutputStaysUtf8) {
  // The lone 0xFF becomes one replacement character EF BF BD, and the truncated pair \xe4\xb8
  // becomes two.
  EXPECT_EQ(write_compact(Value("a\xff" "b\xe4\xb8")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(Writer, KeepsTheOrderOfTheCalls) {
  Writer progress;
  // Writer does not sort: received stays before source because it was written first.
  progress.begin_object().key("received").unsigned_number(512).key("source").string("cache").end_object();
  EXPECT_EQ(progress.text(), R"({"received":512,"source":"cache"})");

  Writer line;
  line.begin_object()
      .key("atUnixMs").unsigned_number(std::numeric_limits<std::uint64_t>::max())
      .key("elapsedMs").unsigned_number(0)
      .key("window").string("main")
      .key("event").string("navigation-policy")
      .key("details");
  // write_value writes a whole Value after a key. Inside it the keys are sorted, so allowed comes
  // before destination.
  write_value(line, Value{{"destination", "site"}, {"allowed", false}});
  line.end_object();
  EXPECT_EQ(line.text(),
            R"({"atUnixMs":18446744073709551615,"elapsedMs":0,"window":"main","event":"navigation-policy",)"
            R"("details":{"allowed":false,"destination":"site"}})");
}

TEST(Writer, PrettyLayoutInFixedOrder) {
  Writer w(Layout::Pretty);
  // Pretty layout indents two spaces per level, puts a space after each colon and keeps z, a, m in
  // call order.
  w.begin_object().key("z").signed_number(-1).key("a").begin_array().end_array().key("m").begin_array();
  w.float_number(2.0).null().begin_object().end_object().end_array().end_object();
  EXPECT_EQ(w.text(), "{\n  \"z\": -1,\n  \"a\": [],\n  \"m\": [\n    2.0,\n    null,\n    {}\n  ]\n}");
}

}  // namespace
}  // namespace tolvenmark::json
