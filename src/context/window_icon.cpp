/*
 * Rasterizes the emblem by supersampling. Each pixel tests a 4 x 4 grid of points against the disc
 * and the arrow. The share of points in the disc becomes alpha, and the share of disc points
 * inside the arrow becomes the blend from red to navy.
 */
#include "src/context/window_icon.h"

#include <algorithm>
#include <cmath>

namespace tolvenmark::context {

namespace {

struct Rgb {
  double r, g, b;
};
constexpr Rgb kRed{0xFF, 0x46, 0x55};
constexpr Rgb kNavy{0x0F, 0x19, 0x23};

// The arrow in unit coordinates (0..1 across the icon): a triangular head on a shaft.
bool in_arrow(double x, double y) {
  // The head widens from a point at y 0.22 to a half-width of 0.27 at y 0.52. The 0.18-wide shaft
  // overlaps it from 0.5 to 0.52.
  bool head = y >= 0.22 && y <= 0.52 && std::abs(x - 0.5) <= (y - 0.22) * 0.9;
  bool shaft = y > 0.5 && y <= 0.78 && std::abs(x - 0.5) <= 0.09;
  return head || shaft;
}

bool in_disc(double x, double y) {
  double dx = x - 0.5, dy = y - 0.5;
  return dx * dx + dy * dy <= 0.47 * 0.47;
}

}  // namespace

std::vector<std::uint8_t> render_emblem(std::uint32_t size) {
  // 4 x 4 samples a pixel give the soft edges.
  constexpr int kSamples = 4;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  for (std::uint32_t row = 0; row < size; ++row) {
    for (std::uint32_t column = 0; column < size; ++column) {
      int disc = 0, arrow = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = (column + (sx + 0.5) / kSamples) / size;
          double y = (row + (sy + 0.5) / kSamples) / size;
          if (!in_disc(x, y)) continue;
          ++disc;
          if (in_arrow(x, y)) ++arrow;
        }
      }
      // With 8 of 16 samples in the disc and 4 of those in the arrow, alpha is lround(127.5) = 128
      // and red blends 255 and 15 halfway to 135.
      double coverage = static_cast<double>(disc) / (kSamples * kSamples);
      double navy = disc ? static_cast<double>(arrow) / disc : 0.0;
      auto channel = [&](double red, double blue) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(red * (1 - navy) + blue * navy, 0.0, 255.0)));
      };
      std::size_t at = (static_cast<std::size_t>(row) * size + column) * 4;
      pixels[at + 0] = channel(kRed.r, kNavy.r);
      pixels[at + 1] = channel(kRed.g, kNavy.g);
      pixels[at + 2] = channel(kRed.b, kNavy.b);
      pixels[at + 3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
      if (disc == 0) pixels[at + 0] = pixels[at + 1] = pixels[at + 2] = 0;
    }
  }
  return pixels;
}

}  // namespace tolvenmark::context
