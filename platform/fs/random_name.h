// Random name parts for temporary files and directories: unlikely to collide, and drawn from the
// kernel's random source so that another local user cannot predict the next name.
#pragma once

#include <cstddef>
#include <string>

namespace tolvenmark::fs {

inline constexpr std::size_t kRandomNameLength = 6;

// `length` characters, each an ASCII letter (either case) or an ASCII digit.
std::string random_alnum(std::size_t length = kRandomNameLength);

}  // namespace tolvenmark::fs
