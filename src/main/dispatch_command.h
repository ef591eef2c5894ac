// The program's page commands, one entry each: the name and who may call it (the rule the capability
// table is built from), the argument decoder and the handler. The shell admits a call against the
// capability table before the dispatcher sees it; the dispatcher matches the name exactly, decodes
// the arguments (a failure rejects the call with the decoder's text) and runs the handler, whose
// result is the call's one answer. A handler that returns a CommandResult runs at once on the main
// thread; one that returns a task of it runs as a task.
//
// Adding a command is one entry in dispatch_command.cpp:
//   {{map_assets::kCancelCommand, PageKind::trainer_site, kMainOnly},
//    command<map_assets::decode_cancel_args, map_assets::cancel_map_asset_command>},
#pragma once

#include <span>
#include <string_view>

#include "platform/shell/command.h"
#include "src/context/permissions.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::main {

struct CommandEntry {
  context::CommandRule rule;
  // Decodes the call's arguments and runs the handler on them (made by `command<decode, handle>`).
  void (*run)(shell::App& app, shell::CommandCall& call);
};

std::span<const CommandEntry> command_table();

// Each entry's rule, in the table's order: what the capability table is built from.
std::span<const context::CommandRule> command_rules();

// The entry of exactly this name (byte for byte, case-sensitive), or null.
const CommandEntry* match_command(std::string_view name);

// True when the call was handled: it has been answered, or a task now owns its answer. A call that
// is not handled is left unanswered for the shell to reject.
bool dispatch_command(shell::App& app, shell::CommandCall& call);

}  // namespace tolvenmark::main
