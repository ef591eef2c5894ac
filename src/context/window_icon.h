// The client's emblem: a red disc with a navy upward arrow on a transparent background.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvenmark::context {

inline constexpr std::uint32_t kWindowIconSize = 32;

// The emblem at `size` x `size` pixels: RGBA, straight alpha, rows top to bottom. The same pixels
// on every run; the window icon is the 32-pixel rendering.
std::vector<std::uint8_t> render_emblem(std::uint32_t size);

}  // namespace tolvenmark::context
