// The release's map catalog, compiled in from dist/map-catalog.json at build time.
#pragma once

#include <string_view>

namespace tolvenmark::map_assets {

std::string_view builtin_catalog_text();

}  // namespace tolvenmark::map_assets
