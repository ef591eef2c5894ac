// The command table's names: exact names only, decided by their bytes.
#include <gtest/gtest.h>

#include "src/main/dispatch_command.h"

namespace tolvenmark::main {
namespace {

// Each case pairs an input with the name match_command should find, or nullopt when no table entry
// matches. The near misses show the match compares bytes exactly: no case folding, no prefix or
// suffix match.
TEST(MatchCommand, TakesExactlyTheEightNames) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> command;
  };
  // The 15-byte view built from "load_map_asset\0" keeps the NUL byte as part of the name, so a
  // name that only matches up to a terminator must still be refused.
  const std::vector<Case> cases{
      {"load_map_asset", "load_map_asset"},
      {"cancel_map_asset", "cancel_map_asset"},
      {"list_map_library", "list_map_library"},
      {"connection_action", "connection_action"},
      {"save_movement_log", "save_movement_log"},
      {"repair_map_library", "repair_map_library"},
      {"export_diagnostics", "export_diagnostics"},
      {"save_settings_export", "save_settings_export"},
      // One changed letter, upper case, a prefix or suffix.
      {"load_map_assat", std::nullopt},
      {"LOAD_MAP_ASSET", std::nullopt},
      {"Load_map_asset", std::nullopt},
      {"cancel_map_assets", std::nullopt},
      {"list_map_librar", std::nullopt},
      {"save_settings_expor", std::nullopt},
      {"save_settings_exports", std::nullopt},
      {"connection_actioN", std::nullopt},
      {std::string_view("load_map_asset\0", 15), std::nullopt},
      // Lengths with no command at all.
      {"", std::nullopt},
      {"load_map_asse", std::nullopt},          // 13
      {"load_map_assets", std::nullopt},        // 15
      {"xxxxxxxxxxxxxxxxxxx", std::nullopt},    // 19
      {"save_settings_export_", std::nullopt},  // 21
  };
  for (const auto& c : cases) {
    const auto* entry = match_command(c.name);
    // A hit is reduced to its entry's rule name so that hits and misses compare as one optional
    // value.
    auto matched = entry ? std::optional<std::string_view>(entry->rule.name) : std::nullopt;
    EXPECT_EQ(matched, c.command) << c.name << " (" << c.name.size() << ")";
  }
  // The table holds exactly eight entries, so the eight exact hits above cover every command.
  EXPECT_EQ(command_table().size(), 8u);
}

}  // namespace
}  // namespace tolvenmark::main
