/*
 * Describes manifest.json to the JSON reader as two records, each built once and reused, then
 * checks a parsed manifest's values. parse_manifest checks shape only; is_usable_manifest is the
 * separate value check applied before any entry is used.
 */
#include "src/map_assets/library/shipped_manifest.h"

#include "platform/json/reader.h"

namespace tolvenmark::map_assets {
namespace {

// The function-local static is built on first use and then reused. Unknown keys in an entry are
// skipped, not rejected.
const json::Record<ManifestEntry>& entry_record() {
  static const auto record = json::Record<ManifestEntry>("Entry", json::UnknownKeys::Skip)
                                 .field("path", &ManifestEntry::path)
                                 .field("sha256", &ManifestEntry::sha256)
                                 .field("byteLength", &ManifestEntry::byteLength);
  return record;
}

const json::Record<Manifest>& manifest_record() {
  static const auto record = json::Record<Manifest>("Manifest", json::UnknownKeys::Skip)
                                 .field("schemaVersion", &Manifest::schemaVersion)
                                 .field("origin", &Manifest::origin)
                                 .field("entries", &Manifest::entries, entry_record());
  return record;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) { return json::read(text, manifest_record()); }

// All three must hold. A schemaVersion of 2, an origin that differs by a trailing slash, or an
// empty entries list each makes this false.
bool is_usable_manifest(const Manifest& manifest, std::string_view asset_origin) {
  return manifest.schemaVersion == kManifestSchemaVersion && manifest.origin == asset_origin &&
         !manifest.entries.empty();
}

}  // namespace tolvenmark::map_assets
