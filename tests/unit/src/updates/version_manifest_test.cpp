/*
 * Tests semantic version parsing and precedence, then the reading of an update manifest against a
 * running version of 0.0.3. The version tests check which strings parse, that the numeric parts,
 * pre-release identifiers and build metadata are kept, and that ordering follows SemVer. The
 * Manifest fixture wraps read_manifest with that version and an ordered list of platform keys.
 * Each result is one of three things: an error whose kind sorts the failure, an empty value when
 * there is no update, or a release with version, URL, signature and notes.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "src/updates/release.h"
#include "platform/text/version.h"

namespace tolvenmark::updates {
namespace {

TEST(Version, OnlySemanticVersionsParse) {
  // Strings are rejected for leading zeros in a number or numeric identifier, an empty
  // pre-release, build or identifier, a character outside alphanumerics and hyphen, a "v" prefix
  // or leading space, and 2^64, one past the largest uint64.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.0.3", true},          {"10.20.30", true},      {"1.0.0-alpha.1", true}, {"1.0.0+build.7", true},
      {"1.0.0-rc.1+b", true},   {"1.0", false},          {"1.0.0.0", false},      {"v1.0.0", false},
      {"01.0.0", false},        {"1.0.0-", false},       {"1.0.0-01", false},     {"1.0.0+", false},
      {"1.0.0-a..b", false},    {"1.0.0-a_b", false},    {"", false},             {" 1.0.0", false},
      {"18446744073709551616.0.0", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_version(text).has_value(), valid);
  }
}

TEST(Version, PartsAreKept) {
  auto version = parse_version("1.22.333-rc.1+build.5");
  ASSERT_TRUE(version);
  EXPECT_EQ((std::tuple{version->major, version->minor, version->patch}), (std::tuple{1u, 22u, 333u}));
  // The pre-release is split on dots into identifiers, while build metadata after "+" is kept as
  // one string.
  EXPECT_EQ(version->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(version->build, "build.5");
  for (const char* bad : {"", "0.0", "0.0.3.1", "v0.0.3", "01.0.0", "0.0.x", "0.0.3-", "0.0.3+", "0..3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(Version, PrecedenceFollowsSemver) {
  // Each is lower than the next.
  const std::vector<std::string> ascending = {"0.0.3",         "0.0.4-alpha",  "0.0.4-alpha.1", "0.0.4-alpha.beta",
                                              "0.0.4-beta",    "0.0.4-beta.2", "0.0.4-beta.11", "0.0.4-rc.1",
                                              "0.0.4",         "0.1.0",        "1.0.0",         "10.0.0"};
  // Each adjacent pair exercises one precedence rule. A pre-release is lower than its release, and
  // a shorter identifier list is lower when it is a prefix (alpha < alpha.1). Numbers sort below
  // words (alpha.1 < alpha.beta), and numbers compare by value (beta.2 < beta.11).
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    EXPECT_EQ(compare_versions(*parse_version(ascending[i]), *parse_version(ascending[i + 1])),
              std::strong_ordering::less);
    EXPECT_EQ(compare_versions(*parse_version(ascending[i + 1]), *parse_version(ascending[i])),
              std::strong_ordering::greater);
  }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(compare_versions(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")), std::strong_ordering::equal);
}

class Manifest : public ::testing::Test {
 protected:
  CheckResult read(const std::string& body) {
    return read_manifest(body, *parse_version("0.0.3"), keys);
  }
  // The order matters: the first key found in the manifest is chosen, so the nsis entry wins over
  // the generic one wherever each appears in the JSON.
  const std::vector<std::string> keys{"windows-x86_64-nsis", "windows-x86_64"};
};

// The platforms text is spliced in verbatim, so it must be valid JSON for a case to get past
// parsing and reach the platform checks.
std::string manifest(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2024-01-01T00:00:00Z","platforms":)" + platforms +
         "}";
}

const std::string kPlatform = R"({"windows-x86_64":{"url":"https://h/p.exe","signature":"sig"}})";

TEST_F(Manifest, ANewerReleaseTakesTheFirstPlatformKeyPresent) {
  auto both = read(manifest("0.0.4", R"({"windows-x86_64":{"url":"https://h/generic","signature":"g"},
                                        "windows-x86_64-nsis":{"url":"https://H:443/a/../nsis?","signature":"n"}})"));
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->version, "0.0.4");
  // The URL is stored normalised: host lowercased, default port dropped, "/a/.." resolved, and the
  // empty query kept as "?".
  EXPECT_EQ((*both)->url, "https://h/nsis?");  // as the URL parser serialises it
  EXPECT_EQ((*both)->signature, "n");
  EXPECT_EQ((*both)->notes, "n");

  auto generic = read(manifest("0.0.4", kPlatform));
  ASSERT_TRUE(generic && *generic);
  EXPECT_EQ((*generic)->url, "https://h/p.exe");
}

TEST_F(Manifest, NoUpdateForTheSameOrAnOlderVersionWhateverThePlatforms) {
  // 0.0.3-rc.1 ranks below 0.0.3 and 0.0.3+other equals it, so neither is an update. Platforms of
  // "{}" give no no_platform error, which shows the version is compared before any platform
  // lookup.
  for (const auto* version : {"0.0.3", "0.0.2", "0.0.3-rc.1", "0.0.3+other"}) {
    SCOPED_TRACE(version);
    auto result = read(manifest(version, "{}"));
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
  }
}

TEST_F(Manifest, FailuresAreSortedIntoKinds) {
  using Kind = CheckError::Kind;
  // not_json covers text that fails to parse as JSON, including a truncated object.
  // invalid_release covers JSON of the wrong shape: not an object, a missing, non-string or
  // unparsable version, missing platforms, non-string notes, an entry without a signature, or a
  // URL that does not parse. no_platform arises only when a newer release has none of the keys.
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"<html>", Kind::not_json},
      {R"({"version":"0.0.4")", Kind::not_json},
      {"[]", Kind::invalid_release},
      {R"({"platforms":{}})", Kind::invalid_release},
      {manifest("0.4", kPlatform), Kind::invalid_release},
      {R"({"version":4,"platforms":{}})", Kind::invalid_release},
      {R"({"version":"0.0.4"})", Kind::invalid_release},
      {R"({"version":"0.0.4","notes":5,"platforms":{}})", Kind::invalid_release},
      {manifest("0.0.4", R"({"windows-x86_64":{"url":"https://h/p"}})"), Kind::invalid_release},
      {manifest("0.0.4", R"({"windows-x86_64":{"url":"not a url","signature":"s"}})"), Kind::invalid_release},
      {manifest("0.0.4", R"({"linux-x86_64":{"url":"https://h/p","signature":"s"}})"), Kind::no_platform},
  };
  for (const auto& [body, kind] : cases) {
    SCOPED_TRACE(body);
    auto result = read(body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kind) << result.error().text;
  }
}

TEST_F(Manifest, NotesMayBeMissingOrNull) {
  // A null notes value is accepted and reads as absent, the same as a missing field.
  auto result = read(R"({"version":"0.0.4","notes":null,"platforms":)" + kPlatform + "}");
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->notes);
}

}  // namespace
}  // namespace tolvenmark::updates
