// The release feed's manifest as a hostile server may send it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/updates/release.h"
#include "platform/text/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvenmark::updates;
  static const Version current = *parse_version("0.0.3");
  static const std::array<std::string, 2> keys = {"linux-x86_64-deb", "linux-x86_64"};
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)read_manifest(body, current, keys);
  (void)parse_version(body);
  return 0;
}
