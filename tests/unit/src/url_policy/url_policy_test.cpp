// The URL policy's classes and page tests, on the configured trainer site and the shell's local
// page origin.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/origins.h"
#include "src/url_policy/url_policy.h"

namespace tolvenmark::url_policy {
namespace {

// Expected page URLs are built by plain concatenation of the local root and a relative name,
// without parsing.
std::string local(std::string_view rest) { return std::string(shell::kLocalPageRoot) + std::string(rest); }

struct Site {
  std::string scheme, host, origin;
};

// The cases follow whatever site is configured, so they take its scheme, host and serialised
// origin from site_base_url. EXPECT is used here because gtest's ASSERT macros need a void
// function.
Site site() {
  auto base = site_base_url();
  EXPECT_TRUE(base);
  return {base->scheme(), base->host(), base->origin().serialize()};
}

TEST(UrlPolicy, PageUrlsAreTheLocalRootFollowedByTheName) {
  EXPECT_EQ(page_url(kHelpPage).href(), local("index.html"));
  EXPECT_EQ(page_url(kStartupPage).href(), local("startup.html"));
}

TEST(UrlPolicy, TheSiteBaseUrlIsTheSiteOriginWithTheTrainerPath) {
  auto base = site_base_url();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->pathname(), "/trainer/");
  EXPECT_EQ(base->href(), site().origin + "/trainer/");
  // A host containing a space fails to parse, so the builder returns an empty result.
  EXPECT_FALSE(site_base_url_for("https://exa mple.com"));
}

TEST(UrlPolicy, ClassifiesEachKindOfUrl) {
  const auto s = site();
  // The scheme the site does not use, so that case differs from the site only in its scheme.
  const std::string other_scheme = s.scheme == "https" ? "http" : "https";
  struct Case {
    std::string url;
    std::string_view expected;
  };
  // Exact local page names map to their own classes. "./" is resolved before comparison, while a
  // query, a fragment or a subdirectory makes a local URL "other". Anything on the site origin is
  // "site" whatever its path, but another scheme, a non-default port or any credentials, even just
  // a password, fall to "other".
  const std::vector<Case> cases{
      {local("startup.html"), kClassStartup},
      {local("index.html"), kClassHelp},
      {local("library.html"), kClassLibrary},
      {local("./index.html"), kClassHelp},  // compared after parsing, not as typed
      {local("index.html?x=1"), kClassOther},
      {local("index.html#top"), kClassOther},
      {local("sub/index.html"), kClassOther},
      {"https://elsewhere.example/index.html", kClassOther},
      {s.origin + "/trainer/", kClassSite},
      {s.origin + "/anything/at/all?q#f", kClassSite},
      {s.origin, kClassSite},
      {other_scheme + "://" + s.host + "/trainer/", kClassOther},
      {s.scheme + "://" + s.host + ":8443/trainer/", kClassOther},
      {s.scheme + "://user@" + s.host + "/trainer/", kClassOther},
      {s.scheme + "://:secret@" + s.host + "/trainer/", kClassOther},
      {"about:blank", kClassOther},
      {"data:text/html,hi", kClassOther},
      {"file:///etc/passwd", kClassOther},
      {"not a url", kClassOther},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_page(c.url), c.expected) << c.url;
}

TEST(UrlPolicy, WebUrlsAreHttpOrHttpsWithoutCredentials) {
  struct Case {
    std::string_view url;
    bool web;
  };
  // Only http and https count, with any port, and any user name or password disqualifies the URL,
  // as do the shell's own scheme and the empty string.
  for (auto c : {Case{"https://a.example/", true}, Case{"http://a.example:81/x", true},
                 Case{"https://u@a.example/", false}, Case{"https://u:p@a.example/", false},
                 Case{"https://:p@a.example/", false}, Case{"ftp://a.example/", false},
                 Case{"about:blank", false}, Case{"data:,x", false}, Case{"file:///tmp/x", false},
                 Case{"tolvenmark://localhost/index.html", false}, Case{"", false}}) {
    EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
  }
}

TEST(UrlPolicy, SameOriginNeedsAWebUrlOnTheFirstSide) {
  auto base = site_base_url();
  ASSERT_TRUE(base);
  auto default_port = site().origin;
  EXPECT_TRUE(is_same_origin(default_port + "/x", *base));
  if (base->scheme() == "https") {
    // An explicit default port still matches, because origins are compared after parsing.
    EXPECT_TRUE(is_same_origin("https://" + base->hostname() + ":443/x", *base));
  }
  // Two opaque origins are never the same, and a non-web first side is refused outright.
  auto local_page = url::parse(local("index.html"));
  ASSERT_TRUE(local_page);
  EXPECT_FALSE(is_same_origin(*local_page, *local_page));
}

TEST(UrlPolicy, TheHelpPageTestNeedsAUrlTheShellCouldReport) {
  // The argument is a Result, so a failed URL lookup such as a closed window is simply not the
  // help page rather than an error.
  EXPECT_TRUE(is_help_page(Result<std::string>(local("index.html"))));
  EXPECT_FALSE(is_help_page(Result<std::string>(local("startup.html"))));
  EXPECT_FALSE(is_help_page(Result<std::string>(fail("the window is gone"))));
}

}  // namespace
}  // namespace tolvenmark::url_policy
