/*
 * Checks the record reader against exact error texts and decoded values. A table of refused inputs
 * runs through one parameterized test: each case binds a Reader, made by reader_of from one of the
 * shared record descriptions, to a text and the full message the reader must give, line and column
 * included. Separate tests read whole records in object and array form, skip unknown keys, hit
 * integer bounds, fill optional fields, decode escapes, read maps of records and cap nesting
 * depth.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "tests/unit/platform/json/test_records.h"

namespace tolvenmark::json::test {
namespace {

using Reader = std::function<Result<void>(std::string_view)>;

// Wraps a record description as a Reader that reads the text, drops the decoded value and keeps
// only the error, so records of different types fit in one table. The lambda holds a reference to
// record. That reference stays valid because each *_record() function returns a function-local
// static that lives for the whole program.
template <typename T>
Reader reader_of(const Record<T>& record) {
  return [&record](std::string_view text) -> Result<void> {
    auto result = read(text, record);
    if (!result) return fail(result.error());
    return {};
  };
}

// One refused input. what labels the case in failure output, reader picks the record, text is the
// whole input and error is the exact message expected, position included.
struct RefusedCase {
  const char* what;
  Reader reader;
  std::string text;
  std::string error;
};

// Empty fixture whose only job is to let TEST_P receive a RefusedCase parameter.
class RefusedText : public ::testing::TestWithParam<RefusedCase> {};

// Each case must fail, and the message must match character for character, so any change to
// wording or to position counting shows up here.
TEST_P(RefusedText, GivesTheReaderErrorWithItsPosition) {
  const RefusedCase& c = GetParam();
  auto result = c.reader(c.text);
  ASSERT_FALSE(result) << c.what;
  EXPECT_EQ(result.error(), c.error) << c.what;
}

// These are built during static initialization. Calling the *_record() functions here works
// because their statics are created on first call, whatever the initialization order across files.
const Reader asset = reader_of(asset_record());
const Reader manifest = reader_of(manifest_record());
const Reader windowed = reader_of(windowed_state_record());
const Reader event = reader_of(event_record());
const Reader sample = reader_of(sample_record());

INSTANTIATE_TEST_SUITE_P(
    Records, RefusedText,
    ::testing::Values(
        // Keys.
        RefusedCase{"missing member", windowed, R"({"width":800})", "missing field `height` at line 1 column 13"},
        RefusedCase{"missing member after a line feed", windowed, "{\n  \"width\": 1\n}",
                    "missing field `height` at line 3 column 1"},
        RefusedCase{"repeated member", windowed, R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 10"},
        RefusedCase{"repeated member of a skipping record", manifest, R"({"origin":"a","origin":"a"})",
                    "duplicate field `origin` at line 1 column 22"},
        RefusedCase{"unknown key of a refusing record", asset, R"({"path":"p","sha256":"s","byteLength":1,"foo":1})",
                    "unknown field `foo`, expected one of `path`, `sha256`, `byteLength` at line 1 column 45"},
        RefusedCase{"unknown key before the others", asset, R"({"foo":1})",
                    "unknown field `foo`, expected one of `path`, `sha256`, `byteLength` at line 1 column 6"},
        RefusedCase{"missing member inside a list element", manifest,
                    R"({"schemaVersion":1,"origin":"o","entries":[{"path":"p","sha256":"s"}]})",
                    "missing field `byteLength` at line 1 column 68"},
        // Types.
        RefusedCase{"string for u32", windowed, R"({"width":"a"})",
                    "invalid type: string \"a\", expected u32 at line 1 column 12"},
        RefusedCase{"null for u32", windowed, R"({"width":null})",
                    "invalid type: null, expected u32 at line 1 column 13"},
        RefusedCase{"array for u32", windowed, R"({"width":[]})",
                    "invalid type: sequence, expected u32 at line 1 column 9"},
        RefusedCase{"number for bool", windowed, R"([1,2,3,4,0])",
                    "invalid type: integer `0`, expected a boolean at line 1 column 10"},
        RefusedCase{"number for string", asset, R"({"path":5})",
                    "invalid type: integer `5`, expected a string at line 1 column 9"},
        RefusedCase{"string for the record", windowed, R"("x")",
                    "invalid type: string \"x\", expected struct WindowedState at line 1 column 3"},
        RefusedCase{"escaped string in the error", windowed, R"({"width":"a\"\n"})",
                    "invalid type: string \"a\\\"\\n\", expected u32 at line 1 column 16"},
        RefusedCase{"array for a record that is object-only", sample, R"([1,2,null,null,[]])",
                    "invalid type: sequence, expected struct Sample at line 1 column 0"},
        RefusedCase{"null for a list that may be left out", sample, R"({"phase":1,"port":2,"timings":null})",
                    "invalid type: null, expected a sequence at line 1 column 34"},
        RefusedCase{"object for a list", manifest, R"([1,"o",{}])",
                    "invalid type: map, expected a sequence at line 1 column 7"},
        // Integers.
        RefusedCase{"u8 out of range", sample, R"({"phase":300})",
                    "invalid value: integer `300`, expected u8 at line 1 column 12"},
        RefusedCase{"u16 out of range", sample, R"({"phase":1,"port":65536})",
                    "invalid value: integer `65536`, expected u16 at line 1 column 23"},
        RefusedCase{"fraction for u32", manifest, R"({"schemaVersion":1.0})",
                    "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        RefusedCase{"exponent for u32", manifest, R"({"schemaVersion":1e0})",
                    "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        RefusedCase{"sign for u32", manifest, R"({"schemaVersion":-1})",
                    "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        RefusedCase{"negative zero for u64", event, R"({"atUnixMs":-0})",
                    "invalid type: floating point `-0.0`, expected u64 at line 1 column 14"},
        RefusedCase{"fraction for u64", event, R"({"atUnixMs":1.0})",
                    "invalid type: floating point `1.0`, expected u64 at line 1 column 15"},
        RefusedCase{"one past the u64 range", event, R"({"atUnixMs":18446744073709551616})",
                    "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 32"},
        RefusedCase{"large exponent in the error text", event, R"({"atUnixMs":1e20})",
                    "invalid type: floating point `100000000000000000000.0`, expected u64 at line 1 column 16"},
        RefusedCase{"i32 too large", windowed, R"([1,2,2147483648])",
                    "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
        RefusedCase{"i32 too small", windowed, R"([1,2,-2147483649])",
                    "invalid value: integer `-2147483649`, expected i32 at line 1 column 16"},
        RefusedCase{"leading zero", manifest, R"({"schemaVersion":01})", "invalid number at line 1 column 19"},
        RefusedCase{"point without digits", manifest, R"({"schemaVersion":1.})", "invalid number at line 1 column 20"},
        RefusedCase{"number out of range", sample, R"({"viewport":{"width":1,"devicePixelRatio":1e400}})",
                    "number out of range at line 1 column 47"},
        // Positional form.
        RefusedCase{"array too short", asset, R"(["a","b"])",
                    "invalid length 2, expected struct Asset with 3 elements at line 1 column 9"},
        RefusedCase{"array too long", asset, R"(["a","b",1,2])", "trailing characters at line 1 column 12"},
        RefusedCase{"empty array", manifest, R"([])",
                    "invalid length 0, expected struct Manifest with 3 elements at line 1 column 2"},
        RefusedCase{"entry array too short", manifest, R"([1,"o",[["p","s"]]])",
                    "invalid length 2, expected struct Entry with 3 elements at line 1 column 17"},
        RefusedCase{"trailing comma in an array", manifest, R"([1,"o",[],])", "trailing comma at line 1 column 11"},
        // Syntax around the value.
        RefusedCase{"empty text", windowed, "", "EOF while parsing a value at line 1 column 0"},
        RefusedCase{"only whitespace", windowed, " \n", "EOF while parsing a value at line 2 column 0"},
        RefusedCase{"text after the value", windowed, "[1,2,3,4,true] x", "trailing characters at line 1 column 16"},
        RefusedCase{"second value", windowed, "[1,2,3,4,true][]", "trailing characters at line 1 column 15"},
        RefusedCase{"cut after a key", windowed, R"({"width")", "EOF while parsing an object at line 1 column 8"},
        RefusedCase{"truncated line", event, R"({"atUnixMs":1,"elapsedMs":2,"window":"ma)",
                    "EOF while parsing a string at line 1 column 40"},
        RefusedCase{"missing colon", windowed, R"({"width" 1})", "expected `:` at line 1 column 10"},
        RefusedCase{"missing comma", windowed, R"({"width":1 "height":2})", "expected `,` or `}` at line 1 column 12"},
        RefusedCase{"trailing comma in an object", windowed, R"({"width":1,})", "trailing comma at line 1 column 12"},
        RefusedCase{"key not a string", windowed, R"({width:1})", "key must be a string at line 1 column 2"},
        RefusedCase{"bad word", windowed, R"([1,2,3,4,tru])", "expected ident at line 1 column 13"},
        // Strings.
        RefusedCase{"control character", asset, "{\"path\":\"a\x01\"}",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        RefusedCase{"unknown escape", asset, R"({"path":"\q"})", "invalid escape at line 1 column 11"},
        RefusedCase{"lone trailing surrogate", asset, R"({"path":"\udc00"})",
                    "lone leading surrogate in hex escape at line 1 column 15"},
        RefusedCase{"leading surrogate alone", asset, R"({"path":"\ud800x"})",
                    "unexpected end of hex escape at line 1 column 16"},
        RefusedCase{"invalid UTF-8", asset, "{\"path\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
        // Skipped values are still checked.
        RefusedCase{"bad skipped value", manifest, R"({"extra":[1,}]})", "expected value at line 1 column 13"}));

// Object keys may come in any order. The array form must list fields in the order the record
// declares them: width, height, x, y, maximized. Spaces, tabs, carriage returns and line feeds are
// accepted around the value.
TEST(ReadRecord, ObjectAndArrayFormsGiveTheSameRecord) {
  const auto object = read(R"({"maximized":true,"y":-64,"x":-120,"height":800,"width":1280})", windowed_state_record());
  const auto array = read(" \t\r\n[1280,800,-120,-64,true]\n", windowed_state_record());
  for (const auto& state : {object, array}) {
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->width, 1280u);
    EXPECT_EQ(state->height, 800u);
    EXPECT_EQ(state->x, -120);
    EXPECT_EQ(state->y, -64);
    EXPECT_TRUE(state->maximized);
  }
}

// The manifest record is built without an UnknownKeys argument, and this test expects such a
// record to skip unknown keys. That holds for values that are objects, arrays, escaped strings,
// exponent numbers or booleans, both at the top level and inside list elements.
TEST(ReadRecord, SkipsUnknownKeysWithAnyValueAtAnyDepth) {
  const auto manifest = read(
      R"({"note":{"deep":[1,{"a":null,"b":"\u00e9"}],"n":-1.5e3},"schemaVersion":1,"origin":"https://a",)"
      R"("entries":[{"path":"/maps/a","x":[],"sha256":"ab","byteLength":18446744073709551615}],"z":true})",
      manifest_record());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->schemaVersion, 1u);
  EXPECT_EQ(manifest->origin, "https://a");
  ASSERT_EQ(manifest->entries.size(), 1u);
  EXPECT_EQ(manifest->entries[0].path, "/maps/a");
  // 18446744073709551615 is the u64 maximum; a reader that went through double would round it and
  // fail here.
  EXPECT_EQ(manifest->entries[0].byteLength, std::numeric_limits<std::uint64_t>::max());

  // The positional form nests: the entries list holds each Entry as a three-element array of path,
  // sha256 and byteLength.
  const auto positional = read(R"([1,"https://a",[["/maps/a","ab",0]]])", manifest_record());
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->entries.at(0).sha256, "ab");
}

TEST(ReadRecord, IntegerBoundsReadExactly) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  };
  // 9007199254740993 is 2 to the 53rd plus one, the first integer a double cannot hold. An exact
  // match shows the integer was parsed without a trip through floating point.
  for (const Case& c : {Case{"0", 0}, Case{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                        Case{"9007199254740993", 9007199254740993u}}) {
    auto value = read<std::uint64_t>(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    EXPECT_EQ(*value, c.expected);
  }
  EXPECT_EQ(read<std::uint8_t>("255").value(), 255);
  EXPECT_EQ(read<std::int32_t>("-2147483648").value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(read<std::int64_t>("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  // One below the i64 minimum no longer fits an integer. It becomes the float
  // -9223372036854776000.0 and is refused as a type at column 20, the last of its 20 characters.
  EXPECT_EQ(read<std::int64_t>("-9223372036854775809").error(),
            "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20");
}

TEST(ReadRecord, OptionalFieldsAndDefaults) {
  // Only port and phase are present. The optional map and viewport stay empty, and timings, marked
  // IfMissing::UseDefault, stays an empty vector.
  const auto bare = read(R"({"port":8080,"phase":2})", sample_record());
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->map);
  EXPECT_FALSE(bare->viewport);
  EXPECT_TRUE(bare->timings.empty());

  // An explicit null also leaves an optional empty. The refused-case table shows null is not
  // accepted for timings, which may only be left out.
  const auto nulls = read(R"({"port":1,"phase":0,"map":null,"viewport":null})", sample_record());
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->map);
  EXPECT_FALSE(nulls->viewport);

  const auto full = read(
      R"({"port":1,"phase":0,"map":"ascent","viewport":{"width":1920,"devicePixelRatio":1.25},"timings":[3,4]})",
      sample_record());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->map, "ascent");
  ASSERT_TRUE(full->viewport);
  EXPECT_EQ(full->viewport->width, 1920u);
  // 1.25 is exact in binary, so comparing the double with == is exact.
  EXPECT_EQ(full->viewport->devicePixelRatio, 1.25);
  EXPECT_EQ(full->timings, (std::vector<std::uint32_t>{3, 4}));
}

TEST(ReadRecord, DetailsTakeAnyValueAndStringsDecodeEscapes) {
  const auto line = read(
      R"({"atUnixMs":1700000000000,"elapsedMs":5,"window":"main","event":"page-load",)"
      R"("details":{"destination":"site","finished":true}})",
      event_record());
  ASSERT_TRUE(line) << line.error();
  // A Value field keeps the nested object as parsed; it is compared against Value::parse of the
  // same text.
  EXPECT_EQ(line->details, Value::parse(R"({"destination":"site","finished":true})"));

  const auto array = read(R"([1,2,"na\u0074ive\n\/","\ud83d\ude00\u4e2d",[1]])", event_record());
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->window, "native\n/");
  EXPECT_EQ(array->event, "\xF0\x9F\x98\x80\xE4\xB8\xAD");
  EXPECT_TRUE(array->details.is_array());
}

TEST(ReadRecord, MapOfRecordsKeyedByText) {
  struct Platform {
    std::string url;
    std::string signature;
  };
  struct Release {
    std::map<std::string, Platform> platforms;
  };
  // Map values are read through the nested record passed as the third argument of field, and keys
  // are kept as text. Each value may be an object or, as for linux, a positional array of url then
  // signature.
  static const auto platform = Record<Platform>("Platform", UnknownKeys::Refuse)
                                   .field("url", &Platform::url)
                                   .field("signature", &Platform::signature);
  static const auto release = Record<Release>("Release").field("platforms", &Release::platforms, platform);
  const auto ok = read(R"({"platforms":{"windows-x86_64":{"url":"u","signature":"s"},"linux":["v","t"]}})", release);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->platforms.at("windows-x86_64").url, "u");
  EXPECT_EQ(ok->platforms.at("linux").signature, "t");
  // Column 29 is the closing brace of the inner object, where the missing signature is noticed.
  EXPECT_EQ(read(R"({"platforms":{"w":{"url":"u"}}})", release).error(),
            "missing field `signature` at line 1 column 29");
  // Platform refuses unknown keys, so x fails at its closing quote, column 22. With only two
  // fields the message lists them as `url` or `signature`.
  EXPECT_EQ(read(R"({"platforms":{"w":{"x":1}}})", release).error(),
            "unknown field `x`, expected `url` or `signature` at line 1 column 22");
  EXPECT_EQ(read(R"({"platforms":[]})", release).error(), "invalid type: sequence, expected a map at line 1 column 13");
}

// 127 nested arrays are accepted and 128 are refused at column 128, the bracket that goes one
// level past the limit.
TEST(ReadRecord, RefusesNestingDeeperThanTheLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(read<Value>(ok)) << read<Value>(ok).error();
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(read<Value>(deep).error(), "recursion limit exceeded at line 1 column 128");
  // Skipped values are walked without recursion, so depth there costs no stack.
  const std::string skipped = R"({"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(read(skipped, windowed_state_record()));
  EXPECT_EQ(read(skipped, windowed_state_record()).error(), "missing field `width` at line 1 column 200009");
}

}  // namespace
}  // namespace tolvenmark::json::test
