// Origins and the file-URL-to-path rule, beyond what the shared conformance data covers.
#include <gtest/gtest.h>

#include "platform/url/url.h"

namespace tolvenmark::url {
namespace {

Url must_parse(std::string_view text) {
  auto url = parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(Url{});
}

TEST(UrlOrigin, TupleOriginsCompareSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://site.example/trainer/", "https://site.example:443/other?q#f", true},
      {"https://site.example/", "https://SITE.example/", true},
      {"https://site.example/", "http://site.example/", false},
      {"https://site.example/", "https://site.example:8443/", false},
      {"https://site.example/", "https://sub.site.example/", false},
      {"http://127.0.0.1/", "http://0x7f.1/", true},
      {"http://[::1]/", "http://[0:0::1]:80/", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(must_parse(c.a).origin() == must_parse(c.b).origin(), c.same) << c.a << " vs " << c.b;
}

TEST(UrlOrigin, OpaqueOriginsNeverEqualAnother) {
  for (const char* text : {"about:blank", "data:text/plain,x", "file:///tmp/x", "foo://host/"}) {
    Url url = must_parse(text);
    EXPECT_TRUE(url.origin().is_opaque()) << text;
    EXPECT_EQ(url.origin().serialize(), "null");
    EXPECT_FALSE(url.origin() == url.origin()) << text;
  }
  Origin one = Origin::opaque();
  EXPECT_TRUE(one == one);  // the same opaque origin is equal to itself
}

TEST(UrlOrigin, SerialisesDefaultPortAway) {
  EXPECT_EQ(must_parse("https://site.example:443/x").origin().serialize(), "https://site.example");
  EXPECT_EQ(must_parse("https://site.example:8443/x").origin().serialize(),
            "https://site.example:8443");
  EXPECT_EQ(must_parse("blob:https://site.example/uuid").origin().serialize(), "https://site.example");
}

TEST(FileUrlToPath, ConvertsLocalFileUrls) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///home/user/Tolvenmark-settings.json", "/home/user/Tolvenmark-settings.json"},
      {"file://localhost/tmp/a%20b.json", "/tmp/a b.json"},
      {"file:///tmp/%E8%AE%BE%E7%BD%AE.json", "/tmp/\xE8\xAE\xBE\xE7\xBD\xAE.json"},
      {"file:///tmp/x/../y.json", "/tmp/y.json"},
      {"file:///", "/"},
      {"file://server/share/x.json", std::nullopt},  // a remote host is not a local path
      {"file:///tmp/a%00b.json", std::nullopt},      // NUL would cut the path short
      {"https://site.example/x.json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = file_url_to_path(must_parse(c.url));
    ASSERT_EQ(path.has_value(), c.path.has_value()) << c.url;
    if (path) {
      EXPECT_EQ(path->string(), *c.path) << c.url;
    }
  }
}

TEST(UrlParse, RefusesRelativeInputWithoutBase) {
  auto url = parse("/trainer/");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error(), ParseError::missing_scheme);
}

TEST(UrlParse, IllFormedUtf8ReadsAsReplacementCharacter) {
  EXPECT_EQ(must_parse("https://site.example/\xFF").pathname(), "/%EF%BF%BD");
}

}  // namespace
}  // namespace tolvenmark::url
