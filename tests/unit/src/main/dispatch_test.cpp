// The dispatcher's name table: exact names only, picked by length and decided by their bytes.
#include <gtest/gtest.h>

#include "src/main/dispatch_command.h"

namespace tolvenmark::entry {
namespace {

TEST(MatchCommand, TakesExactlyTheEightNames) {
  struct Case {
    std::string_view name;
    std::optional<Command> command;
  };
  const std::vector<Case> cases{
      {"load_map_asset", Command::load_map_asset},
      {"cancel_map_asset", Command::cancel_map_asset},
      {"list_map_library", Command::list_map_library},
      {"connection_action", Command::connection_action},
      {"save_movement_log", Command::save_movement_log},
      {"repair_map_library", Command::repair_map_library},
      {"export_diagnostics", Command::export_diagnostics},
      {"save_settings_export", Command::save_settings_export},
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
  for (const auto& c : cases) EXPECT_EQ(match_command(c.name), c.command) << c.name << " (" << c.name.size() << ")";
}

}  // namespace
}  // namespace tolvenmark::entry
