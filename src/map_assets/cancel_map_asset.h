// Cancelling map loads from outside: the page's cancel_map_asset command (run at once on the main
// thread) and the main window's page-load hook. Neither removes a table
// entry; each load removes its own once it has ended as "cancelled".
#pragma once

#include <string_view>

#include "platform/base/result.h"
#include "platform/shell/app.h"
#include "platform/shell/command.h"

namespace tolvenmark::map_assets {

class MapAssets;

inline constexpr std::string_view kCancelCommand = "cancel_map_asset";

// Fires the cancel signal of the registered load with this request id; nothing when there is none.
void cancel_map_asset(MapAssets& assets, std::string_view request_id);

// The command's argument: `requestId` (an argument error rejects the call).
Result<std::string> decode_cancel_args(const shell::CommandArgs& args);
// The handler: cancels and resolves null. Holds the request table's lock for one lookup only, so it
// never blocks the main thread.
shell::CommandResult cancel_map_asset_command(shell::App& app, const shell::CommandCaller& caller,
                                              std::string request_id);

// A page load started in `main`: fires the cancel signal of every registered load.
void cancel_active_map_loads(MapAssets& assets);
void cancel_active_map_loads(shell::App& app);

}  // namespace tolvenmark::map_assets
