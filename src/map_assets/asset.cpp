/*
 * Checks map assets described by path, sha256 and byteLength, and derives names from them.
 * validate_asset_route accepts only a route of the form /maps/<slug>/<digest>/<name>.glb whose
 * digest equals the sha256 field and whose length lies within the allowed bounds. Stored objects
 * are named by digest alone through object_path, and is_object_file_name recognises those names.
 * asset_slug and catalog_key read parts back out of a path, and asset_json writes the three
 * fields.
 */
#include "src/map_assets/asset.h"

#include <array>

#include "platform/json/writer.h"

namespace tolvenmark::map_assets {
namespace {

constexpr std::size_t kDigestLength = 64;
constexpr std::size_t kMaxSlugLength = 64;
constexpr std::size_t kMinFileNameLength = 4;
constexpr std::size_t kMaxFileNameLength = 128;
constexpr std::string_view kObjectSuffix = ".glb";

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > kMaxSlugLength) return false;
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Splits at every "/"; gives up once there are more parts than `N` (the rule wants exactly N).
template <std::size_t N>
bool split_exactly(std::string_view text, std::array<std::string_view, N>& parts) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    // Checked before storing, so a path with a sixth part returns false instead of writing past
    // the array.
    if (count == N) return false;
    parts[count++] = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return count == N;
}


}  // namespace

bool validate_asset_route(const Asset& asset) {
  // The digest must be exactly 64 lowercase hex digits; uppercase hex is refused.
  if (asset.sha256.size() != kDigestLength || !is_lower_hex(asset.sha256)) return false;
  if (asset.byteLength < kMinAssetLength || asset.byteLength > kMaxAssetLength) return false;
  std::array<std::string_view, 5> parts;
  // "/maps/harbor-2/<digest>/scene.glb" splits into "", "maps", "harbor-2", the digest and
  // "scene.glb"; the empty first part is the leading slash.
  if (!split_exactly(asset.path, parts)) return false;
  if (!parts[0].empty() || parts[1] != "maps") return false;
  if (!is_slug(parts[2])) return false;
  if (parts[3] != asset.sha256) return false;
  std::string_view name = parts[4];
  // A trailing slash leaves an empty last part that fails the 4-character minimum; ".glb" alone
  // has 4 characters but starts with a dot and is refused next.
  if (name.size() < kMinFileNameLength || name.size() > kMaxFileNameLength) return false;
  if (!name.ends_with(kObjectSuffix) || name.front() == '.') return false;
  return is_asset_file_name(name);
}

bool is_asset_file_name(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Returns the text between the second and third slash, or empty when there is no second slash;
// "/maps/harbor-2/x/y.glb" gives "harbor-2".
std::string_view asset_slug(std::string_view path) {
  std::size_t first = path.find('/');
  if (first == std::string_view::npos) return {};
  std::size_t second = path.find('/', first + 1);
  if (second == std::string_view::npos) return {};
  std::size_t third = path.find('/', second + 1);
  return path.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
}

// Pairs the slug with the part after the last slash, or with the whole path when there is no
// slash.
std::pair<std::string_view, std::string_view> catalog_key(std::string_view path) {
  std::size_t last = path.rfind('/');
  return {asset_slug(path), last == std::string_view::npos ? path : path.substr(last + 1)};
}

std::filesystem::path object_path(const std::filesystem::path& directory, const Asset& asset) {
  // The file name comes from the digest alone, so two assets with the same sha256 map to one
  // object file.
  return directory / (asset.sha256 + std::string(kObjectSuffix));
}

bool is_object_file_name(std::string_view name) {
  // Matches exactly 64 lowercase hex digits followed by ".glb", 68 characters in all.
  return name.size() == kDigestLength + kObjectSuffix.size() && name.ends_with(kObjectSuffix) &&
         is_lower_hex(name.substr(0, kDigestLength));
}

std::string asset_json(const Asset& asset) {
  json::Writer out;
  out.begin_object();
  out.key("path").string(asset.path);
  out.key("sha256").string(asset.sha256);
  out.key("byteLength").unsigned_number(asset.byteLength);
  out.end_object();
  return out.take();
}

}  // namespace tolvenmark::map_assets
