/*
 * Checks that minisign signatures and public keys made by the real `minisign` tool are parsed and
 * verified, and that altered or malformed input is refused with specific errors. A fixture makes
 * two key pairs once per suite through `MinisignKeys`, and its `verify` helper chains
 * `parse_minisign_signature`, the Base64 public-key parser and `verify_minisign`, so each test
 * only supplies signature text and data. `with_line` rewrites a single line of a signature file to
 * produce a forged or broken variant. Further tests read a key pair kept in the source tree and
 * the public key set in the build configuration.
 */
#include "platform/crypto/minisign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/build_config.h"
#include "platform/crypto/base64.h"
#include "tests/unit/platform/crypto/minisign_tool.h"

namespace tolvenmark::crypto {
namespace {

using testing::MinisignKeys;

// Views the characters as unsigned bytes without copying, so `text` must outlive the returned
// span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(std::string_view file, std::size_t index, std::string_view line) {
  // Splits on '\n'. A last piece without a newline is still kept, and the empty piece after a
  // final newline is dropped. `at` throws if `index` is past the last line. Each line is written
  // back with a '\n', e.g. "a\nb\nc\nd\n" with index 2 and "X" becomes "a\nb\nX\nd\n".
  std::vector<std::string> lines;
  std::string current;
  for (char c : file) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  lines.at(index) = std::string(line);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class MinisignTest : public ::testing::Test {
 protected:
  // Runs the tool once for the whole suite rather than per test. `release` hands the objects to
  // the static raw pointers, and `generate` gives null when the tool is missing or fails.
  static void SetUpTestSuite() {
    keys_ = MinisignKeys::generate().release();
    other_ = MinisignKeys::generate().release();
  }
  // Deleting runs the `MinisignKeys` destructor, which removes each pair's temporary directory;
  // deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }
  // Stops each test before it dereferences a null pair, with a message saying why.
  void SetUp() override { ASSERT_TRUE(keys_ && other_) << "the minisign tool is needed"; }

  // A parse failure is recorded without stopping the test, and a default-constructed key is
  // returned so the calling check goes on and then fails.
  static MinisignPublicKey key(const MinisignKeys& keys) {
    auto parsed = parse_minisign_public_key_base64(keys.public_key_base64());
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(MinisignPublicKey{});
  }

  // The "parse: " prefix keeps a parse failure apart from the verification errors the tests
  // compare against.
  static Result<void> verify(const MinisignKeys& keys, std::string_view signature_text, std::string_view data) {
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return fail("parse: " + signature.error());
    return verify_minisign(key(keys), *signature, bytes_of(data));
  }

  static inline MinisignKeys* keys_ = nullptr;
  static inline MinisignKeys* other_ = nullptr;
};

TEST_F(MinisignTest, SignaturesOfBothFormatsVerifyAndCatchOneChangedByte) {
  struct Case {
    const char* name;
    MinisignKeys::Format format;
    std::string data;
  };
  // Covers both signature formats, empty data and 1 << 20 = 1048576 bytes of data.
  const std::vector<Case> cases = {
      {"prehashed", MinisignKeys::Format::prehashed, "installer bytes \x01\x02\xff"},
      {"legacy", MinisignKeys::Format::legacy, "installer bytes \x01\x02\xff"},
      {"prehashed, empty data", MinisignKeys::Format::prehashed, ""},
      {"prehashed, 1 MiB", MinisignKeys::Format::prehashed, std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signature = keys_->sign(c.data, "version 0.0.4", c.format);
    ASSERT_FALSE(signature.empty());
    auto parsed = parse_minisign_signature(signature);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->algorithm,
              c.format == MinisignKeys::Format::legacy ? MinisignAlgorithm::legacy : MinisignAlgorithm::prehashed);
    EXPECT_EQ(parsed->trusted_comment, "version 0.0.4");

    auto good = verify(*keys_, signature, c.data);
    EXPECT_TRUE(good) << good.error();

    // Flips the lowest bit of the middle byte. For the 19-byte input, index 19 / 2 = 9 is the
    // space after "installer", which becomes '!'. Empty data has no byte to flip, so "x" is used
    // instead.
    std::string changed = c.data.empty() ? std::string("x") : c.data;
    if (!c.data.empty()) changed[changed.size() / 2] ^= 0x01;
    auto bad = verify(*keys_, signature, changed);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "the signature does not match the data");
  }
}

// A signature may be given as the file text or as the Base64 of the whole file, and both must
// produce the same fields.
TEST_F(MinisignTest, TheBase64FormOfASignatureFileReadsLikeTheFile) {
  const auto signature = keys_->sign("package");
  auto from_file = parse_minisign_signature(signature);
  auto from_base64 = parse_minisign_signature(base64_encode(signature));
  ASSERT_TRUE(from_file && from_base64);
  EXPECT_EQ(from_file->signature, from_base64->signature);
  EXPECT_EQ(from_file->global_signature, from_base64->global_signature);
  EXPECT_TRUE(verify(*keys_, base64_encode(signature), "package"));
}

TEST_F(MinisignTest, ASwappedTrustedCommentIsRefused) {
  const auto signature = keys_->sign("package", "version 0.0.4");
  auto result = verify(*keys_, with_line(signature, 2, "trusted comment: version 9.9.9"), "package");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the trusted comment's signature does not match");
}

TEST_F(MinisignTest, ASignatureOfAnotherKeyIsRefused) {
  const auto signature = other_->sign("package");
  // The pairs differ, so the key id comparison rejects the signature before any Ed25519 check.
  auto by_id = verify(*keys_, signature, "package");
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error(), "the signature was made with another key");

  // The same key id on another key: the Ed25519 check itself must refuse it.
  auto forged = key(*keys_);
  forged.key_id = parse_minisign_signature(signature)->key_id;
  auto by_key = verify_minisign(forged, *parse_minisign_signature(signature), bytes_of("package"));
  ASSERT_FALSE(by_key);
  EXPECT_EQ(by_key.error(), "the signature does not match the data");
}

TEST_F(MinisignTest, MalformedSignaturesAreErrors) {
  const auto signature = keys_->sign("package");
  const std::string line1 = [&] {
    // Takes the second line, the Base64 signature line, whose first two decoded bytes name the
    // algorithm.
    auto start = signature.find('\n') + 1;
    return signature.substr(start, signature.find('\n', start) - start);
  }();
  auto raw = base64_decode(line1).value();
  auto with_algorithm = [&](char a, char b) {
    auto copy = raw;
    copy[0] = static_cast<std::uint8_t>(a);
    copy[1] = static_cast<std::uint8_t>(b);
    return with_line(signature, 1, base64_encode(copy));
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // "three lines" cuts after the newline before the last line; `size() - 2` skips the final '\n'.
  // The short lengths are each one byte below what the decoded line or the 64-byte Ed25519 global
  // signature needs.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"three lines", signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1)},
      {"no untrusted comment", with_line(signature, 0, "comment: x")},
      {"no trusted comment", with_line(signature, 2, "comment: x")},
      {"signature line not Base64", with_line(signature, 1, "not base64!")},
      {"signature line too short", with_line(signature, 1, base64_encode(std::string(73, 'a')))},
      {"unknown algorithm", with_algorithm('X', 'x')},
      {"global signature too short", with_line(signature, 3, base64_encode(std::string(63, 'a')))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_minisign_signature(c.text));
  }
}

TEST_F(MinisignTest, PublicKeysAreReadStrictly) {
  const auto file = keys_->public_key_file();
  EXPECT_TRUE(parse_minisign_public_key(file));
  const std::string comment = file.substr(0, file.find('\n'));
  // Takes the key line without the trailing '\n': the length is the file size minus the first
  // line, its newline and the final newline.
  const std::string line = file.substr(file.find('\n') + 1, file.size() - file.find('\n') - 2);
  auto raw = base64_decode(line).value();
  // Replaces the second algorithm byte so the key no longer names Ed25519.
  raw[1] = 'D';
  struct Case {
    const char* name;
    std::string text;
  };
  // The 41-byte case is one byte short of the 2-byte algorithm, 8-byte key id and 32-byte Ed25519
  // key together.
  const std::vector<Case> cases = {
      {"one line", comment + "\n"},
      {"extra line", file + "x\n"},
      {"no comment", "comment\n" + line + "\n"},
      {"key not Base64", comment + "\n!!!\n"},
      {"key too short", comment + "\n" + base64_encode(std::string(41, 'a')) + "\n"},
      {"not Ed25519", comment + "\n" + base64_encode(raw) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_minisign_public_key(c.text));
  }
  EXPECT_FALSE(parse_minisign_public_key_base64("not base64"));
}

// minisign writes a key's id into the comment as a hexadecimal number without leading zeros, so
// for one key in sixteen the file is a byte shorter (112 bytes, Base64 ending in "=="). This real
// key pair is one of them.
TEST(MinisignKeyFile, AKeyWhoseIdBeginsWithAZeroNibbleVerifiesItsSignatures) {
  const std::string dir = std::string(TOLVENMARK_SOURCE_DIR) + "/tests/unit/platform/crypto/keys/";
  auto keys = MinisignKeys::from_files(dir + "leading-zero-id.pub", dir + "leading-zero-id.sec");
  ASSERT_TRUE(keys);
  // 112 = 3 × 37 + 1, so the last Base64 group holds a single byte and is padded with "==".
  ASSERT_EQ(keys->public_key_file().size(), 112u);
  const auto base64 = keys->public_key_base64();
  ASSERT_TRUE(base64.ends_with("==")) << base64;

  auto key = parse_minisign_public_key_base64(base64);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key_id.back(), 0x0a);  // the id is stored little-endian: its top nibble is zero
  const std::string data = "package bytes";
  auto signature = parse_minisign_signature(keys->sign(data));
  ASSERT_TRUE(signature) << signature.error();
  auto verified = verify_minisign(*key, *signature, bytes_of(data));
  EXPECT_TRUE(verified) << verified.error();
  EXPECT_FALSE(verify_minisign(*key, *signature, bytes_of("other bytes")));
}

// The updater's built-in key must be in the form the verifier reads, or no update signature could
// ever be checked.
TEST(MinisignConfiguration, TheConfiguredPublicKeyHasTheMinisignForm) {
  auto key = parse_minisign_public_key_base64(config::kBuildConfig.updater_pubkey);
  EXPECT_TRUE(key) << key.error();
}

}  // namespace
}  // namespace tolvenmark::crypto
