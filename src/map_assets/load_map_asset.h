// The page command load_map_asset: the file's bytes from the first verified local copy (download
// cache, preserved shipped maps, shipped maps), else from a verified download; progress on the
// page's channel; at most four loads at once; cancellable by request id and by a new page load.
//
// The command table's entry decodes the arguments (decode_load_args) and starts the load as a task
// whose result is the call's one answer (load_map_asset_command).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/lost.h"
#include "platform/runtime/task.h"
#include "platform/shell/command.h"
#include "src/map_assets/download.h"
#include "src/map_assets/asset.h"
#include "src/map_assets/verify.h"
#include "src/map_assets/load_outcome.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::map_assets {

class MapAssets;

inline constexpr std::string_view kLoadCommand = "load_map_asset";

// Progress sources as the page sees them.
inline constexpr std::string_view kSourceLoading = "loading";
inline constexpr std::string_view kSourceCache = "cache";
inline constexpr std::string_view kSourceInstalled = "installed";
inline constexpr std::string_view kSourceBundled = "bundled";

// Sends one progress message (compact JSON text) to the page; a message it cannot deliver is dropped.
using ProgressSender = std::function<void(std::string message_json)>;

using LoadResult = std::expected<Content, LoadOutcome>;

// Exactly 36 bytes of ASCII hexadecimal digits (either case) and "-"; hyphen positions are free.
bool is_request_id(std::string_view id);

// {"received":N,"source":"…"}
std::string progress_message_json(std::string_view source, std::uint64_t received);

// The blocking body of one local candidate: verify_cached_asset on the blocking pool.
std::expected<Content, CopyFault> verify_asset_task(const std::filesystem::path& path, const Asset& asset);

struct LocalCopy {
  std::string_view source;  // kSourceCache, kSourceInstalled or kSourceBundled
  Content content;
};
// The first verified copy in the cache, installed and shipped directories, in this order; nothing
// when none passes. "storage" when a good copy could not be held, or a verification task ended
// without a result.
rt::Task<std::expected<std::optional<LocalCopy>, LoadOutcome>> find_local_copy(std::shared_ptr<MapAssets> assets,
                                                                                 Asset asset);

// The work of a fetch once it is registered, shared by loads and repairs: the first verified local
// copy, else a download along the host order. `report` receives the source of a local copy with its
// size, or ("download", 0) and then the download's progress.
rt::Task<LoadResult> fetch_verified_asset(std::shared_ptr<MapAssets> assets, Asset asset, ProgressSink report);

// The command body with decoded arguments. Only the main window reaches it: the command table grants
// the command to `main` alone, and nothing else starts a load.
rt::Task<LoadResult> load_map_asset(std::shared_ptr<MapAssets> assets, Asset asset,
                                    std::string request_id, ProgressSender progress);

// The arguments of a call: `asset`, `requestId` and the `progress` channel. An argument that does
// not decode rejects the call with the shell's argument error.
struct LoadArgs {
  Asset asset;
  std::string request_id;
  shell::ProgressChannel progress;
};
Result<LoadArgs> decode_load_args(const shell::CommandArgs& args);

// The handler: runs the load, whose bytes or LoadOutcome object answer the call. Without a managed
// MapAssets the call is rejected.
rt::Task<shell::CommandResult> load_map_asset_command(shell::App& app, shell::CommandCaller caller, LoadArgs args);

}  // namespace tolvenmark::map_assets
