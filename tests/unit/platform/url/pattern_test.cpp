// The trainer-site pattern as the capability table compiles it.
#include <gtest/gtest.h>

#include "platform/url/pattern.h"

namespace tolvenmark::url {
namespace {

constexpr std::string_view kSitePattern = "https://site.example/*";

class TrainerSitePattern : public ::testing::Test {
 protected:
  void SetUp() override {
    auto compiled = parse_remote_url_pattern(kSitePattern);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
    site_.emplace(std::move(*compiled));
  }

  bool admits(std::string_view text) const {
    auto url = parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url && site_->pattern.test(*url);
  }

  std::optional<RemoteUrlPattern> site_;
};

TEST_F(TrainerSitePattern, KeepsItsSourceText) { EXPECT_EQ(site_->source, kSitePattern); }

TEST_F(TrainerSitePattern, MatchesOnlyTheSiteOverHttpsOnTheDefaultPort) {
  struct Case {
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://site.example/trainer/", true},
      {"https://site.example/trainer/?map=dust&x=1#view", true},
      {"https://site.example", true},
      {"https://SITE.example/trainer/", true},
      {"https://site.example:443/trainer/", true},
      {"https://user:secret@site.example/trainer/", true},  // user information is not constrained
      {"http://site.example/trainer/", false},
      {"https://site.example:8443/trainer/", false},
      {"https://sub.site.example/trainer/", false},
      {"https://site.example.other.test/trainer/", false},
      {"https://site.example./trainer/", false},
      {"wss://site.example/trainer/", false},
      {"https://other.example/https://site.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admits(c.url), c.admitted) << c.url;
}

TEST_F(TrainerSitePattern, VeryLongPathsMatchWithoutDeepRecursion) {
  EXPECT_TRUE(admits("https://site.example/" + std::string(1 << 20, 'a')));
}

TEST(RemoteUrlPattern, FillsInAnyPathQueryAndFragment) {
  struct Case {
    const char* pattern;
    const char* url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://site.example", "https://site.example/any/path?q#h", true},
      {"https://site.example/", "https://site.example/any/path", true},
      {"https://site.example/trainer/*", "https://site.example/trainer/x?q#h", true},
      {"https://site.example/trainer/*", "https://site.example/other/", false},
      {"https://site.example/*?fixed", "https://site.example/x?other", false},
  };
  for (const auto& c : cases) {
    auto compiled = parse_remote_url_pattern(c.pattern);
    ASSERT_TRUE(compiled.has_value()) << c.pattern;
    auto url = parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(compiled->pattern.test(*url), c.admitted) << c.pattern << " on " << c.url;
  }
}

TEST(RemoteUrlPattern, ReportsPatternErrors) {
  auto relative = parse_remote_url_pattern("/trainer/*");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind, PatternError::Kind::invalid);
  auto bad_group = parse_remote_url_pattern("https://site.example/{unclosed");
  ASSERT_FALSE(bad_group.has_value());
  EXPECT_EQ(bad_group.error().kind, PatternError::Kind::invalid);
  auto regexp = parse_remote_url_pattern("https://site.example/(\\d+)");
  ASSERT_FALSE(regexp.has_value());
  EXPECT_EQ(regexp.error().kind, PatternError::Kind::unsupported);
}

TEST(UrlPatternGroups, NamedGroupsCaptureSegments) {
  auto pattern = UrlPattern::create("https://site.example/maps/:slug/:file");
  ASSERT_TRUE(pattern.has_value());
  auto url = parse("https://site.example/maps/dust/abc.glb");
  ASSERT_TRUE(url.has_value());
  auto match = pattern->exec(*url);
  ASSERT_TRUE(match.has_value());
  const auto& groups = (*match)[PatternComponent::pathname].groups;
  EXPECT_EQ(groups.at("slug"), "dust");
  EXPECT_EQ(groups.at("file"), "abc.glb");
  EXPECT_FALSE(pattern->test(*parse("https://site.example/maps/dust/a/b.glb")));
}

TEST(UrlPatternGroups, DeeplyRepeatedGroupsMatchWithoutOverflowing) {
  auto pattern = UrlPattern::create("https://site.example/:seg*");
  ASSERT_TRUE(pattern.has_value());
  std::string path;
  for (int i = 0; i < 100000; ++i) path += "/a";
  auto url = parse("https://site.example" + path);
  ASSERT_TRUE(url.has_value());
  auto match = pattern->exec(*url);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ((*match)[PatternComponent::pathname].groups.at("seg"), path.substr(1));
  EXPECT_TRUE(pattern->test(*parse("https://site.example/a/b/c")));
}

// Patterns whose every wildcard can take any part of the input: a matcher that tries each split of
// the input again and again runs for hours on these, so this test only ends with a linear one.
TEST(UrlPatternGroups, AmbiguousWildcardsMatchInPolynomialTime) {
  struct Case {
    std::string pathname_pattern;
    std::string pathname;
    bool matches;
  };
  const std::string as(60, 'a');
  std::string many_wildcards;
  for (int i = 0; i < 16; ++i) many_wildcards += "*a";
  std::string segments;
  for (int i = 0; i < 40; ++i) segments += "/x";
  const Case cases[] = {
      {many_wildcards, "/" + as, true},
      {many_wildcards, "/" + as + "b", false},
      {"/**thtp", "/" + std::string(40, 't') + "thtq", false},
      {"/**thtp", "/" + std::string(40, 't') + "thtp", true},
      {"/{x}*:a*:b*:c*:d*/z", "/" + std::string(200, 'x') + "/y", false},
      {"{/:a}*{/:b}*{/:c}*/end", segments + "/en", false},
      {"{/:a}*{/:b}*{/:c}*/end", segments + "/end", true},
  };
  for (const auto& c : cases) {
    UrlPatternInit init;
    init[PatternComponent::pathname] = c.pathname_pattern;
    auto pattern = UrlPattern::create(init);
    ASSERT_TRUE(pattern.has_value()) << c.pathname_pattern << ": " << pattern.error().message;
    UrlPatternInit input;
    input[PatternComponent::pathname] = c.pathname;
    EXPECT_EQ(pattern->exec(input).has_value(), c.matches) << c.pathname_pattern << " against " << c.pathname;
  }
}

}  // namespace
}  // namespace tolvenmark::url
