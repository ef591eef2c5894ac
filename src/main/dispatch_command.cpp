/*
 * Holds the command table and the path from a call's name to its answer. Each entry pairs a
 * CommandRule with a command<decode, handle> instantiation. That instantiation decodes the
 * arguments, then either answers at once or hands a task and the answer to the runtime.
 * command_rules copies the rules in table order once, and match_command scans the same table
 * linearly.
 */
#include "src/main/dispatch_command.h"

#include <type_traits>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "src/diagnostics/diagnostics_export.h"
#include "src/map_assets/cancel_map_asset.h"
#include "src/map_assets/library/listing.h"
#include "src/map_assets/library/repair.h"
#include "src/map_assets/load_map_asset.h"
#include "src/movement_logs/movement_log.h"
#include "src/settings_export/settings_export.h"
#include "src/supervision/startup.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::main {

namespace {

using context::PageKind;

inline constexpr std::string_view kNotAWebview = "the caller is not a webview window";

Result<std::string> decode_connection_args(const shell::CommandArgs& args) { return args.text("action"); }

// The table admits the local pages of `main` and `library`; connection_action's own check then
// takes `main` alone, on the page the action belongs to.
shell::CommandResult connection_action_command(shell::App& app, const shell::CommandCaller& caller,
                                               std::string action) {
  // The failure is a CommandResult, so a call without a webview is still answered through
  // give_answer like any handler result.
  if (!caller.webview) return fail(std::string(kNotAWebview));
  if (auto done = supervision::connection_action(app, *caller.webview, action); !done) return fail(done.error());
  return std::string(shell::kJsonNull);
}

// Owns the answer while the handler's task runs and gives it only once that task has produced its
// result.
rt::Task<void> answer_when_done(rt::Task<shell::CommandResult> handling, shell::Answer answer) {
  auto result = co_await std::move(handling);
  shell::give_answer(answer, std::move(result));
}

// The handler's return type picks the path at compile time: a CommandResult goes straight to
// call.answer, and anything else is treated as a task whose answer moves into a detached runtime
// task.
template <auto decode, auto handle>
void command(shell::App& app, shell::CommandCall& call) {
  auto args = decode(call.args);
  // A decode failure rejects the call with the decoder's text and never reaches the handler.
  if (!args) {
    call.answer.reject_text(args.error());
    return;
  }
  shell::CommandCaller caller{call.webview, call.origin};
  using Handled = decltype(handle(app, caller, std::move(*args)));
  if constexpr (std::is_same_v<Handled, shell::CommandResult>) {
    shell::give_answer(call.answer, handle(app, caller, std::move(*args)));
  } else {
    // caller is moved because the detached task outlives this stack frame; the synchronous branch
    // passes it as an lvalue instead.
    auto handling = handle(app, std::move(caller), std::move(*args));
    app.runtime().spawn_detached(answer_when_done(std::move(handling), std::move(call.answer)));
  }
}

// The window labels a rule admits: trainer-site commands take the main window only, and local-page
// commands take main or library.
constexpr std::string_view kMainOnly[] = {windows::kMainWindow};
constexpr std::string_view kMainOrLibrary[] = {windows::kMainWindow, windows::kLibraryWindow};

// This order is the order of command_rules and of the match scan; a repeated name would reach only
// its first entry.
const CommandEntry kCommands[] = {
    {{map_assets::kLoadCommand, PageKind::trainer_site, kMainOnly},
     command<map_assets::decode_load_args, map_assets::load_map_asset_command>},
    {{map_assets::kCancelCommand, PageKind::trainer_site, kMainOnly},
     command<map_assets::decode_cancel_args, map_assets::cancel_map_asset_command>},
    {{settings_export::kSettingsCommand, PageKind::trainer_site, kMainOnly},
     command<settings_export::decode_settings_args, settings_export::save_settings_export_command>},
    {{movement_logs::kMovementLogCommand, PageKind::trainer_site, kMainOnly},
     command<movement_logs::decode_movement_log_args, movement_logs::save_movement_log_command>},
    {{"connection_action", PageKind::local, kMainOrLibrary},
     command<decode_connection_args, connection_action_command>},
    {{diagnostics::kExportCommand, PageKind::local, kMainOrLibrary},
     command<shell::no_arguments, diagnostics::export_diagnostics_command>},
    {{map_assets::kListCommand, PageKind::local, kMainOrLibrary},
     command<shell::no_arguments, map_assets::list_map_library_command>},
    {{map_assets::kRepairCommand, PageKind::local, kMainOrLibrary},
     command<map_assets::decode_repair_args, map_assets::repair_map_library_command>},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

std::span<const context::CommandRule> command_rules() {
  // A function-local static, built on the first call and kept for the whole process, so the
  // returned span stays valid.
  static const std::vector<context::CommandRule> rules = [] {
    std::vector<context::CommandRule> all;
    for (const auto& entry : kCommands) all.push_back(entry.rule);
    return all;
  }();
  return rules;
}

const CommandEntry* match_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.rule.name == name) return &entry;
  }
  return nullptr;
}

bool dispatch_command(shell::App& app, shell::CommandCall& call) {
  const auto* entry = match_command(call.name);
  if (!entry) return false;
  entry->run(app, call);
  return true;
}

}  // namespace tolvenmark::main
