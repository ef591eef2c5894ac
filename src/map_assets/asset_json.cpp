/*
 * Turns JSON text into Asset records; both entry points share one record description, so a single
 * record and a list accept exactly the same keys.
 */
#include "src/map_assets/asset_json.h"

#include "platform/json/reader.h"

namespace tolvenmark::map_assets {
namespace {

const json::Record<Asset>& asset_record() {
  // Built once on first use as a function-local static, whose first initialization is serialized
  // even under concurrent calls, and reused by every parse afterwards.
  static const auto record = json::Record<Asset>("Asset", json::UnknownKeys::Refuse)
                                 .field("path", &Asset::path)
                                 .field("sha256", &Asset::sha256)
                                 .field("byteLength", &Asset::byteLength);
  return record;
}

}  // namespace

std::expected<Asset, std::string> parse_asset(std::string_view json) {
  return json::read(json, asset_record());
}

std::expected<std::vector<Asset>, std::string> parse_asset_list(std::string_view json) {
  return json::read_list(json, asset_record());
}

}  // namespace tolvenmark::map_assets
