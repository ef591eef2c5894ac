// The one handler of the program's page commands. The shell has already admitted the call against
// the capability table; the dispatcher matches the name exactly, runs cancel_map_asset and
// connection_action at once and starts the others as tasks that answer for themselves.
#pragma once

#include <optional>
#include <string_view>

#include "platform/shell/command.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::entry {

enum class Command {
  load_map_asset,
  cancel_map_asset,
  list_map_library,
  repair_map_library,
  connection_action,
  export_diagnostics,
  save_settings_export,
  save_movement_log,
};

// The command of exactly this name (byte for byte, case-sensitive), or nothing.
std::optional<Command> match_command(std::string_view name);

// True when the call was handled: it has been answered, or a task now owns its answer. A call that
// is not handled is left unanswered for the shell to reject.
bool dispatch_command(shell::App& app, shell::CommandCall& call);

}  // namespace tolvenmark::entry
