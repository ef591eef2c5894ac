/*
 * Formats an HRESULT as eight uppercase hex digits of its unsigned bit pattern.
 */
#include "platform/shell/controller.h"

#include <fmt/format.h>

namespace tolvenmark::shell {

std::string describe_hresult(HResult result) {
  return fmt::format("HRESULT 0x{:08X}", static_cast<std::uint32_t>(result));
}

}  // namespace tolvenmark::shell
