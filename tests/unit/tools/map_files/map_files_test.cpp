// The release's stand-in map files: valid GLB 2.0 of exact lengths, and the committed catalog that
// names them.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/map_files/glb_maker.h"

namespace mf = tolvenmark::map_files;

namespace {

// Reads four bytes at `at` as a little-endian unsigned value, lowest byte first.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Checks the container rules a GLB 2.0 reader relies on; returns the parsed JSON chunk.
nlohmann::json expect_valid_glb(const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(u32_at(b, 0), 0x46546C67u);  // "glTF"
  EXPECT_EQ(u32_at(b, 4), 2u);
  EXPECT_EQ(u32_at(b, 8), b.size());
  const std::uint32_t json_length = u32_at(b, 12);
  EXPECT_EQ(u32_at(b, 16), 0x4E4F534Au);  // "JSON"
  EXPECT_EQ(json_length % 4, 0u);
  // The BIN chunk header follows the JSON at 20 + json_length (12 header bytes plus the 8-byte
  // JSON chunk header), and its data must end exactly at the end of the buffer.
  const std::size_t bin_at = 20 + json_length;
  const std::uint32_t bin_length = u32_at(b, bin_at);
  EXPECT_EQ(u32_at(b, bin_at + 4), 0x004E4942u);  // "BIN\0"
  EXPECT_EQ(bin_at + 8 + bin_length, b.size());
  auto json = nlohmann::json::parse(b.begin() + 20, b.begin() + 20 + json_length);
  EXPECT_EQ(json["asset"]["version"], "2.0");
  EXPECT_EQ(json["buffers"][0]["byteLength"], bin_length);
  // The BIN data opens with the triangle; indexes 3 and 7 are the x of the second vertex and the y
  // of the third, both 1.
  float triangle[9];
  std::memcpy(triangle, b.data() + bin_at + 8, sizeof triangle);
  EXPECT_EQ(triangle[3], 1.0f);
  EXPECT_EQ(triangle[7], 1.0f);
  return json;
}

// Reads a whole file as raw bytes into a string; a file that cannot be opened yields an empty
// string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(MakeGlb, BuildsValidContainersOfExactLength) {
  // Lengths around the points where the buffer length gains a digit, which moves the chunk layout.
  for (std::uint64_t length : {mf::kMinGlbLength, std::uint64_t{1000}, std::uint64_t{10400},
                               std::uint64_t{10404}, std::uint64_t{100000}, std::uint64_t{1048576}}) {
    // Labels any failure with the length from the loop.
    SCOPED_TRACE(length);
    auto glb = mf::make_glb("ascent", "ascent-visual.glb", length);
    ASSERT_TRUE(glb.has_value()) << glb.error();
    ASSERT_EQ(glb->size(), length);
    auto json = expect_valid_glb(*glb);
    EXPECT_EQ(json["extras"]["file"], "ascent-visual.glb");
  }
}

TEST(MakeGlb, RefusesLengthsNoContainerCanHave) {
  // 1026 % 4 is 2; kMinGlbLength - 4 is a multiple of 4 but under the minimum; 2^32 is one past
  // what the 32-bit header length holds.
  EXPECT_FALSE(mf::make_glb("a", "a.glb", 1026).has_value());  // not a multiple of 4
  EXPECT_FALSE(mf::make_glb("a", "a.glb", mf::kMinGlbLength - 4).has_value());
  EXPECT_FALSE(mf::make_glb("a", "a.glb", std::uint64_t{1} << 32).has_value());
}

// The same slug and name give identical bytes; changing only the file name changes the filler
// seed, and here the digest.
TEST(MakeGlb, IsDeterministicAndDistinctPerFile) {
  auto first = mf::make_glb("pearl", "pearl-collision.glb", 4096);
  auto again = mf::make_glb("pearl", "pearl-collision.glb", 4096);
  auto other = mf::make_glb("pearl", "pearl-playable-colored.glb", 4096);
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(*first, *again);
  EXPECT_NE(mf::sha256_hex(*first), mf::sha256_hex(*other));
}

TEST(CommittedCatalog, IsTheToolsOutputForTheReleaseFiles) {
  // Rebuilds all 22 files (about 650 MB, one at a time) and compares with dist/map-catalog.json.
  std::vector<mf::DigestedMap> maps;
  // Each container is built, checked and digested in turn, then dropped at the end of the
  // iteration, so one file's bytes are held at a time.
  for (const auto& map : mf::kReleaseMaps) {
    auto glb = mf::make_glb(map.slug, map.file_name, map.byte_length);
    ASSERT_TRUE(glb.has_value()) << glb.error();
    expect_valid_glb(*glb);
    maps.push_back({map, mf::sha256_hex(*glb)});
  }
  const std::string committed = read_text(TOLVENMARK_SOURCE_DIR "/dist/map-catalog.json");
  EXPECT_EQ(committed.size(), 4588u);
  // The committed file must equal the tool's catalog text byte for byte, with its length pinned
  // first.
  EXPECT_EQ(committed, mf::catalog_text(maps));
}

TEST(ShippedManifest, NamesEveryFileUnderTheAssetOrigin) {
  // Any 64-character string serves as the digest here, since manifest_text only places it in the
  // path and the sha256 member.
  std::vector<mf::DigestedMap> maps{{mf::kReleaseMaps[0], std::string(64, 'a')}};
  auto manifest = nlohmann::json::parse(mf::manifest_text("https://assets.example.test", maps));
  EXPECT_EQ(manifest["schemaVersion"], 1);
  EXPECT_EQ(manifest["origin"], "https://assets.example.test");
  ASSERT_EQ(manifest["entries"].size(), 1u);
  EXPECT_EQ(manifest["entries"][0]["path"], "/maps/ascent/" + std::string(64, 'a') + "/ascent-visual.glb");
  // byteLength comes from the first release map, the ascent visual file.
  EXPECT_EQ(manifest["entries"][0]["byteLength"], 42308404);
}
