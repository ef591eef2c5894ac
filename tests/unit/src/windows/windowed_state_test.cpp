// The file ".fullscreen-window.json": its compact form and the reader's rules.
#include <gtest/gtest.h>

#include "src/windows/fullscreen.h"

namespace tolvenmark::windows {
namespace {

// The writer emits width, height, x, y, maximized with no spaces, and reading that text returns an
// equal state, negative x included.
TEST(WindowedState, IsWrittenCompactInTheMemberOrderAndReadBack) {
  const WindowedState state{1280, 800, -120, 64, true};
  const auto text = windowed_state_json(state);
  EXPECT_EQ(text, R"({"width":1280,"height":800,"x":-120,"y":64,"maximized":true})");
  EXPECT_EQ(read_windowed_state(text), state);
}

// A window whose position is unknown is saved with its size and state only.
TEST(WindowedState, IsWrittenWithoutAPositionWhereThereIsNone) {
  // With both x and y absent, the writer leaves out the two members and the reader gives them back
  // empty.
  const WindowedState state{1000, 700, std::nullopt, std::nullopt, false};
  const auto text = windowed_state_json(state);
  EXPECT_EQ(text, R"({"width":1000,"height":700,"maximized":false})");
  EXPECT_EQ(read_windowed_state(text), state);
}

// When value is set, the read must return it; otherwise it must fail with error_part inside the
// message. Success rows leave error_part empty.
struct ReadCase {
  const char* name;
  const char* text;
  std::optional<WindowedState> value;  // none: the read fails
  const char* error_part;              // found in the error text
};

class Read : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Read, FollowsTheRecordRules) {
  const auto& c = GetParam();
  auto read = read_windowed_state(c.text);
  if (c.value) {
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *c.value);
  } else {
    // Only a part of the message is checked, not its whole text.
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
  }
}

// The reader accepts members in any order, unknown members, surrounding whitespace and a
// five-element array in member order, and x and y must come together. Reads fail on duplicates, a
// negative width, an x of 2147483648 (one past the 32-bit signed maximum), a number for maximized,
// text after the value and a bare number.
INSTANTIATE_TEST_SUITE_P(
    WindowedState, Read,
    ::testing::Values(
        ReadCase{"AnyOrderAndOtherMembers", R"( {"maximized":false,"y":2,"x":1,"extra":[1],"height":4,"width":3} )",
                 WindowedState{3, 4, 1, 2, false}, ""},
        ReadCase{"ArrayForm", "[3,4,1,2,false]", WindowedState{3, 4, 1, 2, false}, ""},
        ReadCase{"MissingHeight", R"({"width":800})", std::nullopt, "missing field `height`"},
        ReadCase{"NoPosition", R"({"width":3,"height":4,"maximized":true})",
                 WindowedState{3, 4, std::nullopt, std::nullopt, true}, ""},
        ReadCase{"XWithoutY", R"({"width":3,"height":4,"x":1,"maximized":false})", std::nullopt,
                 "missing field `y`"},
        ReadCase{"YWithoutX", R"({"width":3,"height":4,"y":1,"maximized":false})", std::nullopt,
                 "missing field `x`"},
        ReadCase{"Twice", R"({"width":1,"width":1,"height":1,"x":0,"y":0,"maximized":false})", std::nullopt,
                 "duplicate field `width`"},
        ReadCase{"NegativeWidth", R"({"width":-1,"height":1,"x":0,"y":0,"maximized":false})", std::nullopt, "u32"},
        ReadCase{"XOutOfRange", R"({"width":1,"height":1,"x":2147483648,"y":0,"maximized":false})", std::nullopt,
                 "i32"},
        ReadCase{"MaximizedAsNumber", R"({"width":1,"height":1,"x":0,"y":0,"maximized":0})", std::nullopt,
                 "expected a boolean"},
        ReadCase{"TrailingCharacters", R"({"width":1,"height":1,"x":0,"y":0,"maximized":false}x)", std::nullopt,
                 "trailing characters"},
        ReadCase{"NeitherObjectNorArray", "42", std::nullopt, "struct WindowedState"}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tolvenmark::windows
