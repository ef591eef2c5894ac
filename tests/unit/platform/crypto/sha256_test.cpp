/*
 * Checks the SHA-256 implementation against known answers through the one-shot functions and the
 * streaming `Sha256` object. The one-shot tests cover text and byte inputs, hex and raw digests.
 * The streaming tests cover uneven chunking, every two-way split, reuse after `finish`, and moving
 * a partly fed object.
 */
#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvenmark::crypto {
namespace {

struct KnownAnswer {
  std::string input;
  std::string hex;
};

// The FIPS 180-2 example messages.
const std::vector<KnownAnswer> kKnownAnswers = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Sha256, OneShotMatchesKnownAnswers) {
  for (const auto& [input, hex] : kKnownAnswers) {
    EXPECT_EQ(sha256_hex(input), hex) << "input: " << input;
    EXPECT_EQ(to_hex(sha256(input)), hex) << "input: " << input;
  }
}

// 999 = 15 × 64 + 39, so block boundaries fall inside chunks. After 1001 chunks 999,999 bytes are
// fed, and the loop stops because one more chunk would pass 1,000,000. The final update adds the
// last single byte.
TEST(Sha256, MillionAsStreamedInUnevenChunks) {
  Sha256 hash;
  const std::string chunk(999, 'a');
  std::size_t fed = 0;
  while (fed + chunk.size() <= 1'000'000) {
    hash.update(chunk);
    fed += chunk.size();
  }
  hash.update(std::string(1'000'000 - fed, 'a'));
  EXPECT_EQ(hash.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Includes splits at 0 and at the full length, so one of the two updates is empty.
TEST(Sha256, StreamingEqualsOneShotAtEverySplit) {
  const std::string message = kKnownAnswers[2].input;
  for (std::size_t split = 0; split <= message.size(); ++split) {
    Sha256 hash;
    hash.update(std::string_view(message).substr(0, split));
    hash.update(std::string_view(message).substr(split));
    EXPECT_EQ(hash.finish_hex(), kKnownAnswers[2].hex) << "split at " << split;
  }
}

// `finish` must reset the state: the first message must not leak into the second digest.
TEST(Sha256, StartsOverAfterFinish) {
  Sha256 hash;
  hash.update("something else first");
  (void)hash.finish();
  hash.update("abc");
  EXPECT_EQ(hash.finish_hex(), kKnownAnswers[1].hex);
}

TEST(Sha256, RawDigestAndByteInputsAgreeWithText) {
  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
  const Sha256Digest digest = sha256(bytes);
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
  EXPECT_EQ(sha256_hex(bytes), kKnownAnswers[1].hex);
}

// The moved-to object must carry on from "ab", so "c" completes "abc".
TEST(Sha256, MovedObjectKeepsItsState) {
  Sha256 first;
  first.update("ab");
  Sha256 second = std::move(first);
  second.update("c");
  EXPECT_EQ(second.finish_hex(), kKnownAnswers[1].hex);
}

}  // namespace
}  // namespace tolvenmark::crypto
