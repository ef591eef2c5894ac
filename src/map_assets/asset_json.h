// Reading `Asset` records: the object form with exactly the keys path, sha256 and byteLength, or the
// sequence form [path, sha256, byteLength]. Error texts are the JSON reader's ("struct Asset").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/map_assets/asset.h"

namespace tolvenmark::map_assets {

// One record from a whole JSON text (the page's `asset` argument).
std::expected<Asset, std::string> parse_asset(std::string_view json);

// A JSON list of records (the built-in catalog, "catalog.json"); any fault fails the whole list.
std::expected<std::vector<Asset>, std::string> parse_asset_list(std::string_view json);

}  // namespace tolvenmark::map_assets
