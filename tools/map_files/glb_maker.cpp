/*
 * Builds GLB 2.0 containers of an exact byte length, and formats the digests and asset records
 * that describe them. make_glb first checks the requested length. It then settles on a JSON chunk
 * whose embedded buffer length matches the space it leaves, and writes the header, the
 * space-padded JSON chunk and a BIN chunk. The BIN chunk holds one triangle's positions, then
 * filler from a generator seeded by hashing the slug and file name. catalog_text and manifest_text
 * build from one shared record list, so their entries for a map read alike.
 */
#include "tools/map_files/glb_maker.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace tolvenmark::map_files {
namespace {

constexpr std::uint32_t kGlbMagic = 0x46546C67;  // "glTF"
constexpr std::uint32_t kGlbVersion = 2;
constexpr std::uint32_t kChunkJson = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t kChunkBin = 0x004E4942;   // "BIN\0"
constexpr std::size_t kHeaderLength = 12;
constexpr std::size_t kChunkHeaderLength = 8;

// One triangle in the XY plane: (0,0,0), (1,0,0), (0,1,0).
constexpr std::array<float, 9> kTriangle{0, 0, 0, 1, 0, 0, 0, 1, 0};
// Nine floats, 36 bytes: the BIN data starts with these, and every length must leave room for them
// after the headers and JSON.
constexpr std::size_t kTriangleBytes = sizeof(float) * kTriangle.size();

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The bufferView spans only the 36 triangle bytes, while the buffer's byteLength is the whole BIN
// chunk, filler included.
std::string gltf_json(std::string_view slug, std::string_view file_name, std::uint64_t buffer_length) {
  // Slugs and file names pass the asset route rule, so they need no JSON escaping.
  return fmt::format(
      R"({{"asset":{{"version":"2.0","generator":"tolvenmark map_files"}},)"
      R"("extras":{{"map":"{}","file":"{}"}},)"
      R"("scene":0,"scenes":[{{"nodes":[0]}}],"nodes":[{{"mesh":0,"name":"{}"}}],)"
      R"("meshes":[{{"primitives":[{{"attributes":{{"POSITION":0}}}}]}}],)"
      R"("accessors":[{{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)"
      R"("min":[0,0,0],"max":[1,1,0]}}],)"
      R"("bufferViews":[{{"buffer":0,"byteOffset":0,"byteLength":{}}}],)"
      R"("buffers":[{{"byteLength":{}}}]}})",
      slug, file_name, slug, kTriangleBytes, buffer_length);
}

// splitmix64: cheap, and good enough that no two files share a digest.
struct Filler {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Hashes the slug, a slash and the file name in that order, so the seed, and with it the filler,
// changes when either string changes.
std::uint64_t seed_of(std::string_view slug, std::string_view file_name) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  };
  mix(slug);
  mix("/");
  mix(file_name);
  return h;
}

}  // namespace

Result<std::vector<std::uint8_t>> make_glb(std::string_view slug, std::string_view file_name,
                                           std::uint64_t byte_length) {
  // The checks run in order: a multiple of 4, at least kMinGlbLength, and at most 2^32 - 1, the
  // largest total the header's 32-bit length field holds.
  if (byte_length % 4 != 0) return fail(fmt::format("GLB length {} is not a multiple of 4", byte_length));
  if (byte_length < kMinGlbLength) return fail(fmt::format("GLB length {} is below {}", byte_length, kMinGlbLength));
  if (byte_length > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("GLB length {} does not fit the container's 32-bit length", byte_length));

  // The buffer's length is written inside the JSON, whose padded length decides the buffer's length:
  // settle on a JSON text whose digits agree with the room it leaves.
  std::uint64_t buffer_length = byte_length;
  std::string json;
  // For example, with byte_length 1000 and a JSON text padding to 600 bytes, fixed is 12 + 16 +
  // 600 = 628 and room is 372. The next round writes 372, and once the padded text, and so room,
  // comes out the same, the written value equals room and the loop breaks.
  for (int round = 0; round < 4; ++round) {
    json = gltf_json(slug, file_name, buffer_length);
    std::uint64_t fixed = kHeaderLength + 2 * kChunkHeaderLength + pad4(json.size());
    // Fails when the headers and padded JSON leave less than the 36 triangle bytes.
    if (fixed + kTriangleBytes > byte_length) return fail(fmt::format("GLB length {} is too small", byte_length));
    std::uint64_t room = byte_length - fixed;
    if (room == buffer_length) break;
    buffer_length = room;
  }
  // After four rounds, regenerating from the last room shows whether the text still matches; if
  // not, the length written in the JSON would disagree with the chunk.
  if (gltf_json(slug, file_name, buffer_length) != json) return fail("GLB layout did not settle");

  std::vector<std::uint8_t> out(byte_length);
  const std::size_t json_padded = pad4(json.size());
  put_u32(out, 0, kGlbMagic);
  put_u32(out, 4, kGlbVersion);
  put_u32(out, 8, static_cast<std::uint32_t>(byte_length));
  put_u32(out, 12, static_cast<std::uint32_t>(json_padded));
  put_u32(out, 16, kChunkJson);
  std::memcpy(out.data() + 20, json.data(), json.size());
  // Padding the JSON chunk with spaces keeps it parseable as JSON.
  std::memset(out.data() + 20 + json.size(), ' ', json_padded - json.size());  // JSON pads with spaces

  const std::size_t bin_header = 20 + json_padded;
  put_u32(out, bin_header, static_cast<std::uint32_t>(buffer_length));
  put_u32(out, bin_header + 4, kChunkBin);
  std::uint8_t* bin = out.data() + bin_header + kChunkHeaderLength;
  for (std::size_t i = 0; i < kTriangle.size(); ++i) {
    std::uint32_t bits;
    // Copies the float's bit pattern and stores it low byte first, so the triangle is
    // little-endian on any host.
    std::memcpy(&bits, &kTriangle[i], 4);
    for (int b = 0; b < 4; ++b) bin[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }

  Filler filler{seed_of(slug, file_name)};
  std::uint8_t* p = bin + kTriangleBytes;
  std::uint8_t* end = out.data() + out.size();
  // Every offset here is a multiple of 4, so after the 8-byte words at most 4 bytes remain. The
  // last line fills them from one more draw, and makes that draw even when none remain.
  while (p + 8 <= end) {
    std::uint64_t v = filler.next();
    for (int b = 0; b < 8; ++b) p[b] = static_cast<std::uint8_t>(v >> (8 * b));
    p += 8;
  }
  for (std::uint64_t v = filler.next(); p < end; ++p, v >>= 8) *p = static_cast<std::uint8_t>(v);
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(64);
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

std::string asset_path(const DigestedMap& map) {
  return fmt::format("/maps/{}/{}/{}", map.map.slug, map.sha256, map.map.file_name);
}

namespace {
std::string asset_record(const DigestedMap& map) {
  return fmt::format(R"({{"path":"{}","sha256":"{}","byteLength":{}}})", asset_path(map), map.sha256,
                     map.map.byte_length);
}

// Joins the records with commas, no spaces, inside brackets; an empty span gives [].
std::string record_list(std::span<const DigestedMap> maps) {
  std::string text = "[";
  for (std::size_t i = 0; i < maps.size(); ++i) {
    if (i) text += ',';
    text += asset_record(maps[i]);
  }
  return text + "]";
}
}  // namespace

std::string catalog_text(std::span<const DigestedMap> maps) { return record_list(maps); }

// Wraps the same record list as the catalog with schemaVersion 1 and the origin; only the manifest
// ends with a newline.
std::string manifest_text(std::string_view asset_origin, std::span<const DigestedMap> maps) {
  // The origin is a build setting, checked by the caller to be a plain https origin.
  return fmt::format(R"({{"schemaVersion":1,"origin":"{}","entries":{}}})", asset_origin, record_list(maps)) + "\n";
}

}  // namespace tolvenmark::map_files
