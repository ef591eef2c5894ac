// The machine architecture this program was built for, in the kernel's spelling ("x86_64",
// "aarch64"): what a package for this program must be built for too.
#pragma once

#include <string_view>

namespace tolvenmark {

constexpr std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace tolvenmark
