// Small value types shared by every part of the window-shell interface.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/result.h"
#include "platform/fs/sealed_bytes.h"

namespace tolvenmark::shell {

using Bytes = tolvenmark::Bytes;
// A raw answer: bytes in a sealed memory file, handed to the page unchanged (an ArrayBuffer there).
// The page's process is given the file itself, so no byte is copied on the way.
using SealedBytes = tolvenmark::fs::SealedBytes;

// Sizes and positions. Physical pixels are what the desktop reports; logical pixels are physical
// pixels divided by the window's scale factor.
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// A monitor's area without panels and task bars.
struct WorkArea {
  PhysicalPosition position{};
  PhysicalSize size{};
  friend bool operator==(const WorkArea&, const WorkArea&) = default;
};

struct Monitor {
  std::string name{};
  PhysicalSize size{};
  PhysicalPosition position{};
  double scale_factor = 1.0;
  WorkArea work_area{};
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The window icon: 32 x 32 pixels, RGBA, straight alpha, rows top to bottom.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba{};
};

}  // namespace tolvenmark::shell
