// The release's 22 map model files: a visual and a collision model for each of 11 maps, in the order
// the built-in catalog lists them. Their byte lengths are those of the files the release ships.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tolvenmark::map_files {

struct ReleaseMap {
  std::string_view slug;
  std::string_view file_name;
  std::uint64_t byte_length;
};

inline constexpr std::array<ReleaseMap, 22> kReleaseMaps{{
    {"ascent", "ascent-visual.glb", 42308404},
    {"ascent", "ascent-collision.glb", 9306904},
    {"split", "split-playable-colored.glb", 36565924},
    {"split", "split-collision.glb", 6428056},
    {"breeze", "breeze-playable-colored.glb", 44272348},
    {"breeze", "breeze-collision.glb", 11333168},
    {"lotus", "lotus-visual.glb", 40806884},
    {"lotus", "lotus-collision.glb", 26631432},
    {"haven", "haven-visual.glb", 35103936},
    {"haven", "haven-collision.glb", 10645540},
    {"sunset", "sunset-visual.glb", 33469360},
    {"sunset", "sunset-collision.glb", 9431680},
    {"summit", "summit-visual.glb", 49538844},
    {"summit", "summit-collision.glb", 16318588},
    {"fracture", "fracture-playable-colored.glb", 42381972},
    {"fracture", "fracture-collision.glb", 13544664},
    {"pearl", "pearl-playable-colored.glb", 53060580},
    {"pearl", "pearl-collision.glb", 12066036},
    {"icebox", "icebox-playable-colored.glb", 33868780},
    {"icebox", "icebox-collision.glb", 7065056},
    {"abyss", "abyss-playable-colored.glb", 30802100},
    {"abyss", "abyss-collision.glb", 13819792},
}};

}  // namespace tolvenmark::map_files
