// The strict JSON record reader through the records the client reads from outside: map asset
// records and lists (pages, "catalog.json"), runtime-log lines and the JSON value type.
#include <cstdint>
#include <string_view>

#include "platform/json/value.h"
#include "src/map_assets/library/asset_json.h"
#include "src/support/runtime/runtime_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tolvenmark::map_assets::parse_asset(text);
  (void)tolvenmark::map_assets::parse_asset_list(text);
  (void)tolvenmark::support::read_runtime_log(text);
  if (auto value = tolvenmark::json::parse_value(text)) (void)tolvenmark::json::write_compact(*value);
  return 0;
}
