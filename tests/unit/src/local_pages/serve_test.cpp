// Serving the local page origin from the embedded dist/ files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "platform/crypto/base64.h"
#include "platform/crypto/sha256.h"
#include "src/context/app_config.h"
#include "src/local_pages/embedded_pages.h"
#include "src/local_pages/serve.h"

namespace tolvenmark::local_pages {
namespace {

// Reads a dist file from the source tree in binary. A file that fails to open yields an empty
// string, so a missing file shows up as a failed comparison rather than an exception.
std::string dist_file(const std::string& name) {
  std::ifstream in(std::string(TOLVENMARK_SOURCE_DIR) + "/dist/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the served body bytes into a string for comparison.
std::string body_of(const shell::ServedPage& page) { return {page.body.begin(), page.body.end()}; }

class ServeTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture, so a test can copy and alter the page map without affecting
  // the others.
  EmbeddedPages pages = make_embedded_pages();
  // The base policy. For HTML pages, serve_local_page appends a script-src directive to it.
  std::string policy = context::local_page_policy();
  shell::ServedPage serve(std::string_view path) { return serve_local_page(pages, policy, path); }
};

TEST_F(ServeTest, EveryEmbeddedFileDecompressesToItsDistBytes) {
  // There are ten embedded files. Each key is a path with a leading slash, so substr(1) gives back
  // its dist file name.
  ASSERT_EQ(pages.pages().size(), 10u);
  for (const auto& [key, stream] : pages.pages()) {
    auto plain = pages.get(key);
    ASSERT_TRUE(plain) << key;
    EXPECT_EQ(*plain, dist_file(key.substr(1))) << key;
  }
  // An unknown key yields no value.
  EXPECT_FALSE(pages.get("/missing.html"));
}

TEST_F(ServeTest, PathsResolveToFiles) {
  struct Case {
    const char* path;
    const char* file;
    const char* content_type;
  };
  // Resolution rules from the table: empty and "/" give index.html, and a missing .html suffix is
  // added. Query and fragment are dropped, and percent escapes are decoded, so %2E is a dot. A
  // trailing slash maps to the named page. A path with no matching file, undecodable escapes
  // included, falls back to index.html as HTML. Other types follow the extension.
  for (const Case& c : std::initializer_list<Case>{
           {"", "index.html", "text/html"},
           {"/", "index.html", "text/html"},
           {"/index.html", "index.html", "text/html"},
           {"/startup", "startup.html", "text/html"},
           {"/startup.html?from=menu#top", "startup.html", "text/html"},
           {"/startup%2Ehtml", "startup.html", "text/html"},
           {"/library/", "library.html", "text/html"},
           {"/logo.png", "index.html", "text/html"},
           {"/maps/ascent/abc/model.glb", "index.html", "text/html"},
           {"/%FF%FE", "index.html", "text/html"},
           {"/support.css", "support.css", "text/css"},
           {"/help.js", "help.js", "text/javascript"},
           {"/injected.js", "injected.js", "text/javascript"},
           {"/map-catalog.json", "map-catalog.json", "application/json"},
       }) {
    auto page = serve(c.path);
    EXPECT_EQ(body_of(page), dist_file(c.file)) << c.path;
    EXPECT_EQ(page.content_type, c.content_type) << c.path;
  }
}

// The pages' bytes as the origin serves them end with their closing tags: no line feed after them.
TEST_F(ServeTest, HtmlPagesEndWithTheirClosingTagsAndNothingAfter) {
  for (const char* path : {"/startup.html", "/index.html", "/library.html"}) {
    constexpr std::string_view kEnd = "</body></html>";
    const std::string body = body_of(serve(path));
    // std::min keeps substr's start in range when a body is shorter than the closing tags.
    EXPECT_EQ(body.substr(body.size() - std::min(body.size(), kEnd.size())), kEnd) << path;
  }
}

TEST_F(ServeTest, HtmlPagesCarryThePolicyWithExactlyTheFiveScriptHashes) {
  std::vector<std::string> expected_hashes;
  for (const char* script : {"diagnostics.js", "help.js", "injected.js", "library.js", "startup.js"}) {
    // Each hash is the base64 of a 32-byte SHA-256 digest, which is 44 characters. Adding the 8 of
    // "'sha256-" and the closing quote gives 53.
    auto digest = tolvenmark::crypto::sha256(std::string_view(dist_file(script)));
    expected_hashes.push_back("'sha256-" + tolvenmark::crypto::base64_encode(std::span<const std::uint8_t>(digest)) +
                              "'");
    EXPECT_EQ(expected_hashes.back().size(), 53u);
  }
  // The hashes follow the alphabetical script list, and the header must end with exactly this
  // text.
  std::string expected_script_src = "script-src 'self'";
  for (const auto& hash : expected_hashes) expected_script_src += " " + hash;

  // "/unknown" is included because its fallback is an HTML page, which also carries the header.
  for (const char* path : {"/startup.html", "/index.html", "/library.html", "/unknown"}) {
    auto page = serve(path);
    ASSERT_TRUE(page.content_security_policy) << path;
    const std::string& header = *page.content_security_policy;
    EXPECT_TRUE(header.starts_with(policy + "; ")) << header;
    EXPECT_TRUE(header.ends_with(expected_script_src)) << header;
    std::regex sha("'sha256-");
    // Counting "'sha256-" occurrences proves no extra hash appears anywhere in the header, the
    // base policy included.
    EXPECT_EQ(std::distance(std::sregex_iterator(header.begin(), header.end(), sha), std::sregex_iterator()), 5)
        << path;
  }
  // Stylesheets, scripts and data are served without a policy header.
  for (const char* path : {"/support.css", "/startup.js", "/diagnostics.js", "/map-catalog.json"}) {
    EXPECT_FALSE(serve(path).content_security_policy) << path;
  }
}

TEST_F(ServeTest, ABrokenStreamCountsAsMissingAndTheNextFallbackServes) {
  // Only that these bytes fail to decompress matters here.
  static const unsigned char kGarbage[] = {0x1b, 0xff, 0x00, 0x42, 0x13};
  auto map = pages.pages();
  map["/startup.html"] = std::span<const unsigned char>(kGarbage);
  // The rebuilt set keeps the real hashes and replaces one page stream.
  EmbeddedPages broken(map, pages.script_hashes(), pages.page_hashes());
  EXPECT_FALSE(broken.get("/startup.html"));
  // The broken page falls through to index.html instead of failing the request.
  EXPECT_EQ(body_of(serve_local_page(broken, policy, "/startup.html")), dist_file("index.html"));
}

TEST(PageKey, JoinsComponentsWithSlashes) {
  // page_key adds the leading slash, turns backslashes into slashes and drops empty and "."
  // components.
  EXPECT_EQ(page_key("startup.html"), "/startup.html");
  EXPECT_EQ(page_key("a\\b/c"), "/a/b/c");
  EXPECT_EQ(page_key("a//./b"), "/a/b");
}

TEST(HtmlSniffing, RecognisesPagesNotScriptsOrData) {
  // Leading whitespace is skipped. A doctype, an html tag or a comment counts as HTML, but
  // "<htmlish>" does not, so the tag name must end there. Empty text is not HTML.
  EXPECT_TRUE(sniffs_as_html("<!DOCTYPE html><html>"));
  EXPECT_TRUE(sniffs_as_html("\n  <html lang=\"zh-CN\">"));
  EXPECT_TRUE(sniffs_as_html("<!-- note -->"));
  EXPECT_FALSE(sniffs_as_html("\"use strict\";\n"));
  EXPECT_FALSE(sniffs_as_html("[{\"path\":\"/maps\"}]"));
  EXPECT_FALSE(sniffs_as_html("<htmlish>"));
  EXPECT_FALSE(sniffs_as_html(""));
}

}  // namespace
}  // namespace tolvenmark::local_pages
