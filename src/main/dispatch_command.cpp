#include "src/main/dispatch_command.h"

#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "src/map_assets/cancel_map_asset.h"
#include "src/map_assets/library/listing.h"
#include "src/map_assets/library/repair.h"
#include "src/map_assets/load_map_asset.h"
#include "src/map_assets/map_assets.h"
#include "src/movement_logs/movement_log.h"
#include "src/diagnostics/diagnostics_export.h"
#include "src/settings_export/settings_export.h"
#include "src/supervision/startup.h"

namespace tolvenmark::entry {

inline constexpr std::string_view kNotAWebview = "the caller is not a webview window";

std::optional<Command> match_command(std::string_view name) {
  // The length picks the candidates, the bytes decide.
  switch (name.size()) {
    case 14:
      if (name == "load_map_asset") return Command::load_map_asset;
      break;
    case 16:
      if (name == "cancel_map_asset") return Command::cancel_map_asset;
      if (name == "list_map_library") return Command::list_map_library;
      break;
    case 17:
      if (name == "connection_action") return Command::connection_action;
      if (name == "save_movement_log") return Command::save_movement_log;
      break;
    case 18:
      if (name == "repair_map_library") return Command::repair_map_library;
      if (name == "export_diagnostics") return Command::export_diagnostics;
      break;
    case 20:
      if (name == "save_settings_export") return Command::save_settings_export;
      break;
    default:
      break;
  }
  return std::nullopt;
}

namespace {

void run_connection_action(shell::App& app, shell::CommandCall& call) {
  if (!call.webview) {
    call.answer.reject_text(kNotAWebview);
    return;
  }
  auto action = call.args.text("action");
  if (!action) {
    call.answer.reject_text(action.error());
    return;
  }
  if (auto done = startup::connection_action(app, *call.webview, *action); !done) {
    call.answer.reject_text(done.error());
    return;
  }
  call.answer.resolve_json("null");
}

}  // namespace

bool dispatch_command(shell::App& app, shell::CommandCall& call) {
  auto command = match_command(call.name);
  if (!command) return false;
  switch (*command) {
    case Command::load_map_asset:
      app.runtime().spawn_detached(map_assets::load_map_asset_command(app.state<map_assets::MapAssets>(), std::move(call)));
      return true;
    case Command::cancel_map_asset:
      map_assets::cancel_map_asset(app, call);
      return true;
    case Command::connection_action:
      run_connection_action(app, call);
      return true;
    case Command::list_map_library:
      app.runtime().spawn_detached(
          map_assets::list_map_library_command(app.state<map_assets::MapAssets>(), std::move(call)));
      return true;
    case Command::repair_map_library:
      app.runtime().spawn_detached(
          map_assets::repair_map_library_command(app.state<map_assets::MapAssets>(), std::move(call)));
      return true;
    case Command::export_diagnostics:
      app.runtime().spawn_detached(diagnostics::export_diagnostics_command(app, std::move(call)));
      return true;
    case Command::save_settings_export:
      app.runtime().spawn_detached(settings::save_settings_export_command(app, std::move(call)));
      return true;
    case Command::save_movement_log:
      app.runtime().spawn_detached(movement_logs::save_movement_log_command(app, std::move(call)));
      return true;
  }
  return false;
}

}  // namespace tolvenmark::entry
