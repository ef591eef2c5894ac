// The strict JSON record reader through the records the client reads from outside. The first byte
// picks the reader (its value modulo 4): '0' a map asset record, '1' a list of them (pages,
// "catalog.json"), '2' runtime-log lines, '3' the JSON value type, written back out. The rest is
// the text.
//
// Fuzzing runs one reader per run: they share the reader's code, so running all four on every input
// would cost four parses for little more coverage. Replaying an input runs every reader.
#include <cstdint>
#include <string_view>

#include "fuzz/replay.h"
#include "platform/json/value.h"
#include "src/map_assets/asset_json.h"
#include "src/runtime_log/runtime_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned reader = data[0] % 4;
  if (reader == 0 || tolvenmark::fuzz::kReplay) (void)tolvenmark::map_assets::parse_asset(text);
  if (reader == 1 || tolvenmark::fuzz::kReplay) (void)tolvenmark::map_assets::parse_asset_list(text);
  if (reader == 2 || tolvenmark::fuzz::kReplay) (void)tolvenmark::runtime_log::read_runtime_log(text);
  if (reader == 3 || tolvenmark::fuzz::kReplay) {
    if (auto value = tolvenmark::json::parse_value(text)) (void)tolvenmark::json::write_compact(*value);
  }
  return 0;
}
