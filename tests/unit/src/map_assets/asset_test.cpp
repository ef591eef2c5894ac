// The route rule and the small asset helpers.
#include <string>

#include <gtest/gtest.h>

#include "src/map_assets/asset.h"

namespace tolvenmark::map_assets {
namespace {

// A 64-character lowercase hex digest used both inside the path and as the sha256 field, so the
// two agree unless a case changes one of them.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Asset asset_with(std::string slug, std::string file, std::uint64_t length = 1000) {
  return {"/maps/" + slug + "/" + kDigest + "/" + file, kDigest, length};
}

struct RouteCase {
  const char* what;
  Asset asset;
  bool passes;
};

TEST(ValidateAssetRoute, FollowsTheRouteRule) {
  std::string upper_digest = kDigest;
  // One character becomes 'A', so the digest keeps 64 hex characters and fails only on letter
  // case.
  upper_digest[10] = 'A';
  // The cases trace each bound. The length is accepted from 12 to 536,870,912 (512 × 1024 × 1024)
  // inclusive. The slug needs 1 to 64 bytes of lowercase letters, digits and hyphens. The file
  // name may be at most 128 bytes with its lowercase ".glb" suffix: 124 + 4 passes and 125 + 4
  // fails. It needs at least one character before the suffix and may not start with a dot. The
  // path digest must equal sha256 and be lowercase.
  const RouteCase cases[] = {
      {"a well-formed record", asset_with("ascent", "ascent-visual.glb"), true},
      {"trailing slash: six parts", {"/maps/ascent/" + kDigest + "/a.glb/", kDigest, 1000}, false},
      {"no leading slash", {"maps/ascent/" + kDigest + "/a.glb", kDigest, 1000}, false},
      {"two leading slashes", {"//maps/ascent/" + kDigest + "/a.glb", kDigest, 1000}, false},
      {"second part not maps", {"/Maps/ascent/" + kDigest + "/a.glb", kDigest, 1000}, false},
      {"digest in the path in upper case", {"/maps/ascent/" + upper_digest + "/a.glb", kDigest, 1000}, false},
      {"sha256 with an upper-case letter, repeated in the path",
       {"/maps/ascent/" + upper_digest + "/a.glb", upper_digest, 1000}, false},
      {"sha256 of 63 digits", {"/maps/ascent/" + kDigest.substr(1) + "/a.glb", kDigest.substr(1), 1000}, false},
      {"path digest differs from sha256",
       {"/maps/ascent/" + std::string(64, 'f') + "/a.glb", kDigest, 1000}, false},
      {"length 11", asset_with("ascent", "a.glb", 11), false},
      {"length 12", asset_with("ascent", "a.glb", 12), true},
      {"length 512 MiB", asset_with("ascent", "a.glb", 536'870'912), true},
      {"length 512 MiB + 1", asset_with("ascent", "a.glb", 536'870'913), false},
      {"slug of 64 bytes", asset_with(std::string(64, 'a'), "a.glb"), true},
      {"slug of 65 bytes", asset_with(std::string(65, 'a'), "a.glb"), false},
      {"empty slug", asset_with("", "a.glb"), false},
      {"slug with digits and hyphen", asset_with("map-2", "a.glb"), true},
      {"slug with underscore", asset_with("as_cent", "a.glb"), false},
      {"slug with an upper-case letter", asset_with("Ascent", "a.glb"), false},
      {"slug of dots", asset_with("..", "a.glb"), false},
      {"file name of one letter and .glb", asset_with("ascent", "a.glb"), true},
      {"file name .glb alone", asset_with("ascent", ".glb"), false},
      {"file name starting with a dot", asset_with("ascent", ".a.glb"), false},
      {"suffix in upper case", asset_with("ascent", "a.GLB"), false},
      {"other suffix", asset_with("ascent", "a.gltf"), false},
      {"file name of 128 bytes", asset_with("ascent", std::string(124, 'a') + ".glb"), true},
      {"file name of 129 bytes", asset_with("ascent", std::string(125, 'a') + ".glb"), false},
      {"file name with a space", asset_with("ascent", "a b.glb"), false},
      {"file name with a non-ASCII letter", asset_with("ascent", "\xc3\xa4.glb"), false},
      {"file name with a percent sign", asset_with("ascent", "a%2F.glb"), false},
      {"file name with underscores and capitals", asset_with("ascent", "Ascent_V2.glb"), true},
      {"query in the file name", asset_with("ascent", "a.glb?x=1"), false},
  };
  // The case's description is printed on failure, so a single broken bound can be found without a
  // debugger.
  for (const auto& c : cases) EXPECT_EQ(validate_asset_route(c.asset), c.passes) << c.what;
}

TEST(AssetHelpers, SlugKeyAndObjectNames) {
  // asset_slug returns the segment after "/maps/". It gives "ascent" even when nothing follows,
  // and gives an empty slug when that segment is absent or there is no slash at all.
  EXPECT_EQ(asset_slug("/maps/ascent/x/a.glb"), "ascent");
  EXPECT_EQ(asset_slug("/maps/ascent"), "ascent");
  EXPECT_EQ(asset_slug("/maps"), "");
  EXPECT_EQ(asset_slug("no-slash"), "");

  // catalog_key pairs the slug with the last path segment, and "plain" with no slash gives an
  // empty slug and the whole text as the file part.
  EXPECT_EQ(catalog_key("/maps/ascent/x/a.glb"), std::make_pair(std::string_view("ascent"), std::string_view("a.glb")));
  EXPECT_EQ(catalog_key("plain"), std::make_pair(std::string_view(""), std::string_view("plain")));

  // is_asset_file_name accepts the empty string and letters, digits, hyphen, underscore and dot,
  // but refuses a slash.
  EXPECT_TRUE(is_asset_file_name(""));
  EXPECT_TRUE(is_asset_file_name("A-z_0.9"));
  EXPECT_FALSE(is_asset_file_name("a/b"));

  // An object file name is exactly a 64-digit lowercase digest followed by lowercase ".glb". "0"
  // plus kDigest.substr(10) has only 55 digits, and a trailing ".part" also fails.
  EXPECT_TRUE(is_object_file_name(kDigest + ".glb"));
  std::string upper = kDigest;
  upper[0] = 'A';
  EXPECT_FALSE(is_object_file_name("0" + kDigest.substr(10) + ".glb"));  // too short
  EXPECT_FALSE(is_object_file_name(upper + ".glb"));
  EXPECT_FALSE(is_object_file_name(kDigest + ".GLB"));
  EXPECT_FALSE(is_object_file_name(kDigest + ".glb.part"));

  // The object path drops the slug and the file name and keys the file by sha256 alone under the
  // given directory.
  EXPECT_EQ(object_path("/store/objects", asset_with("ascent", "a.glb")),
            std::filesystem::path("/store/objects/" + kDigest + ".glb"));
}

TEST(AssetJson, WritesTheCompactForm) {
  // Keys come out in the order path, sha256, byteLength with no spaces.
  EXPECT_EQ(asset_json(asset_with("ascent", "a.glb", 42)),
            R"({"path":"/maps/ascent/)" + kDigest + R"(/a.glb","sha256":")" + kDigest + R"(","byteLength":42})");
  // Quote, backslash and newline are escaped, and an empty sha256 and zero length are written as
  // they are.
  EXPECT_EQ(asset_json({"a\"b\\\n", "", 0}), R"({"path":"a\"b\\\n","sha256":"","byteLength":0})");
}

}  // namespace
}  // namespace tolvenmark::map_assets
