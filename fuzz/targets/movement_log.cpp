// The movement-log check on any page content.
#include <cstdint>
#include <string_view>

#include "src/movement_logs/movement_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tolvenmark::movement_logs::check_movement_log(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
