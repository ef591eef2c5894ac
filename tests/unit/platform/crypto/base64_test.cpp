#include "platform/crypto/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvenmark::crypto {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, plus bytes that use "+" and "/" and a zero byte.
const std::vector<Vector> kVectors = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/"},
    {std::string("\x00\x01", 2), "AAE="},
};

TEST(Base64, EncodesAndDecodesVectors) {
  for (const auto& [bytes, text] : kVectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t length : {253u, 254u, 255u, 256u}) {
    const std::vector<std::uint8_t> bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, RefusesBadInput) {
  const std::vector<std::string> bad = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zm9",       // length not a multiple of 4
      "Zm9v\n",    // whitespace
      "Zm 9v",     // whitespace inside
      "Zm9-",      // URL-safe alphabet
      "Zm9_",      // URL-safe alphabet
      "Z=g=",      // padding inside
      "Zg==Zm9v",  // padding before more data
      "====",      // nothing but padding
      "Z===",      // three padding characters
      "Zh==",      // leftover bits not zero
      "Zm9=",      // leftover bits not zero
      std::string("Zm\0v", 4),
      "Zm\xc3\xa9",  // non-ASCII
  };
  for (const auto& text : bad) {
    auto decoded = base64_decode(text);
    EXPECT_FALSE(decoded.has_value()) << "accepted: " << text;
    if (!decoded) {
      EXPECT_NE(decoded.error().find("Base64"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tolvenmark::crypto
