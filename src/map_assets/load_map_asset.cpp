/*
 * Runs one map asset load for the page. The arguments are decoded and checked, the asset is
 * remembered in the catalog, the load is registered under its request id, and the fetch then races
 * that load's cancel signal. The fetch verifies the local directories in turn on the blocking pool
 * and otherwise resolves the region and downloads along the host order. Every progress report goes
 * through one helper, to the journal and to the page's channel. The request table and the catalog
 * live in the shared MapAssets and change only under their own locks, and a registered load's
 * table entry is erased when its Registration is destroyed.
 */
#include "src/map_assets/load_map_asset.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/json/writer.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/race.h"
#include "platform/runtime/watch.h"
#include "platform/shell/app.h"
#include "src/map_assets/asset_json.h"
#include "src/map_assets/map_assets.h"
#include "src/map_assets/routing/host_order.h"
#include "src/map_assets/routing/region.h"

namespace tolvenmark::map_assets {
namespace {

constexpr std::size_t kRequestIdLength = 36;

void report_load_progress(MapAssets& assets, const std::string& request_id, const ProgressSender& progress,
                          std::string_view source, std::uint64_t received) {
  assets.journal.journal_progress(request_id, source, received);
  // The journal records every report; an empty ProgressSender only skips the page.
  if (progress) progress(progress_message_json(source, received));
}

// Steps 3 and 4 of a load: remember the asset, then take one of the four places. The list changes
// under its lock; the file is written on the blocking pool, and the load goes on once it is.
rt::Task<void> remember_in_catalog(std::shared_ptr<MapAssets> assets, Asset asset) {
  bool changed = false;
  {
    std::lock_guard guard(assets->catalog.lock);
    // The guard's scope ends here, so the catalog lock is not held while the blocking save is
    // scheduled or awaited.
    changed = upsert_catalog_entry(assets->catalog.entries, asset);
  }
  // An upsert that changed nothing leaves the catalog file unwritten.
  if (!changed) co_return;
  // The lambda holds its own copy of the shared_ptr, so the state outlives the blocking job even
  // if this task is torn down.
  auto save = [assets] { save_catalog(assets->catalog_file, assets->catalog); };
  auto saving = rt::run_blocking(std::move(save));
  (void)co_await std::move(saving);
}

std::optional<rt::Watcher> register_request(MapAssets& assets, const std::string& request_id) {
  // The cell is made before the lock is taken, so the critical section only inspects and fills the
  // table.
  auto [setter, watcher] = rt::make_watch_cell();
  std::lock_guard guard(assets.requests.lock);
  auto& table = assets.requests.table;
  // With four loads already registered a fifth is refused, and so is a second load under an id
  // already in the table; the caller turns either into "busy".
  if (table.size() >= ActiveRequests::kMaxLoads || table.contains(request_id)) return std::nullopt;
  // The setter stays in the table under the id; the watcher goes back to the load, which waits on
  // it.
  table.emplace(request_id, std::move(setter));
  return std::move(watcher);
}

// Removes the load's entry however the load ends, a task torn down mid-way included.
struct Registration {
  MapAssets& assets;
  std::string request_id;
  // Duplicate ids are refused at registration, so this erase removes only the entry this load put
  // there.
  ~Registration() {
    std::lock_guard guard(assets.requests.lock);
    assets.requests.table.erase(request_id);
  }
};

rt::Task<LoadResult> load_work(std::shared_ptr<MapAssets> assets, Asset asset, std::string request_id,
                               ProgressSender progress) {
  // The sink holds copies of the state pointer, id and sender, so it does not depend on the
  // caller's locals.
  ProgressSink report = [assets, request_id, progress](std::string_view source, std::uint64_t received) {
    report_load_progress(*assets, request_id, progress, source, received);
  };
  auto fetching = fetch_verified_asset(assets, std::move(asset), std::move(report));
  co_return co_await std::move(fetching);
}

}  // namespace

bool is_request_id(std::string_view id) {
  // The length is checked first. For example, a 32-digit id without hyphens fails here, while 36
  // hyphens pass.
  if (id.size() != kRequestIdLength) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string progress_message_json(std::string_view source, std::uint64_t received) {
  json::Writer out;
  // Keys are written received first, then source. For example, ("cache", 2048) gives
  // {"received":2048,"source":"cache"}.
  out.begin_object().key("received").unsigned_number(received).key("source").string(source);
  return out.end_object().take();
}

std::expected<Content, CopyFault> verify_asset_task(const std::filesystem::path& path, const Asset& asset) {
  return verify_cached_asset(path, asset);
}

rt::Task<std::expected<std::optional<LocalCopy>, LoadOutcome>> find_local_copy(std::shared_ptr<MapAssets> assets,
                                                                                 Asset asset) {
  // No structured bindings and no temporaries in the awaited expressions: g++ 12 miscompiles both
  // inside coroutines (captures destroyed twice).
  const std::array<std::filesystem::path, 3> directories{assets->dirs.cache, assets->dirs.installed,
                                                         assets->dirs.shipped};
  // Index i of sources labels index i of directories, so both arrays must keep the same order.
  const std::array<std::string_view, 3> sources{kSourceCache, kSourceInstalled, kSourceBundled};
  for (std::size_t i = 0; i < directories.size(); ++i) {
    auto job = [path = object_path(directories[i], asset), asset] { return verify_asset_task(path, asset); };
    auto verified = co_await rt::run_blocking(std::move(job));
    // An empty outer result means the blocking job ended without a result. A copy that verified
    // but could not be held also ends the search as "storage". Any other fault moves on to the
    // next directory.
    if (!verified || (!*verified && verified->error() == CopyFault::not_held)) {
      co_return std::unexpected(LoadOutcome::of(LoadCode::storage));
    }
    // For example, a copy that fails in the cache but passes in the installed directory is
    // returned with source "installed".
    if (*verified) co_return std::optional<LocalCopy>(LocalCopy{sources[i], std::move(**verified)});
  }
  // No directory held a verifying copy: the caller goes on to download.
  co_return std::optional<LocalCopy>();
}

rt::Task<LoadResult> fetch_verified_asset(std::shared_ptr<MapAssets> assets, Asset asset, ProgressSink report) {
  // Tasks are built as named values before they are awaited: g++ 12 mishandles temporaries there.
  auto finding = find_local_copy(assets, asset);
  auto local = co_await std::move(finding);
  // A "storage" outcome from the local search ends the fetch without any download.
  if (!local) co_return std::unexpected(std::move(local.error()));
  if (*local) {
    // A local hit reports its source label with the content's size, for example ("cache", 2048).
    report((*local)->source, (*local)->content.size());
    co_return std::move((*local)->content);
  }
  report(kDownloadSource, 0);
  auto resolving = resolve_map_region(assets);
  // The region is asked only once no local copy was found.
  const bool in_region = co_await std::move(resolving);
  auto downloading = download_by_host_order(assets, in_region, std::move(asset), std::move(report));
  co_return co_await std::move(downloading);
}

rt::Task<LoadResult> load_map_asset(std::shared_ptr<MapAssets> assets, Asset asset,
                                    std::string request_id, ProgressSender progress) {
  // Malformed input is refused before the catalog, the request table or the journal is touched.
  if (!is_request_id(request_id)) co_return std::unexpected(LoadOutcome::of(LoadCode::invalid));
  if (!validate_asset_route(asset)) co_return std::unexpected(LoadOutcome::of(LoadCode::invalid));
  // The catalog is updated before the capacity check, so a load later refused as "busy" still
  // leaves its asset remembered.
  auto remembering = remember_in_catalog(assets, asset);
  co_await std::move(remembering);

  auto cancelled = register_request(*assets, request_id);
  if (!cancelled) co_return std::unexpected(LoadOutcome::of(LoadCode::busy));
  // The guard is made only after registration succeeds, so its destructor never erases another
  // load's entry.
  Registration registration{*assets, request_id};

  assets->journal.journal_begin(request_id, asset);
  // The page first sees ("loading", 0), before any source is known.
  report_load_progress(*assets, request_id, progress, kSourceLoading, 0);

  auto work = load_work(assets, asset, request_id, progress);
  auto racing = rt::race(std::move(work), cancelled->changed());
  auto raced = co_await std::move(racing);
  // Index 0 means the work finished first. Otherwise the cancel signal changed first and the work
  // task is abandoned, giving "cancelled".
  LoadResult result = raced.index() == 0 ? std::move(std::get<0>(raced))
                                         : LoadResult(std::unexpect, LoadOutcome::of(LoadCode::cancelled));

  // The journal gets no outcome on success and the failure's outcome otherwise.
  assets->journal.journal_complete(request_id, result ? std::nullopt : std::optional<LoadOutcome>(result.error()));
  co_return result;
}

Result<LoadArgs> decode_load_args(const shell::CommandArgs& args) {
  // TM_TRY returns the shell's argument error as soon as an argument does not decode.
  auto asset_text = TM_TRY(args.json("asset"));
  auto asset = parse_asset(asset_text);
  // Only the asset's parse error is reworded, with the command and argument name in front.
  if (!asset) return fail(fmt::format("command {}: argument asset: {}", kLoadCommand, asset.error()));
  auto request_id = TM_TRY(args.text("requestId"));
  auto channel = TM_TRY(args.channel("progress"));
  return LoadArgs{std::move(*asset), std::move(request_id), std::move(channel)};
}

rt::Task<shell::CommandResult> load_map_asset_command(shell::App& app, shell::CommandCaller /*caller*/, LoadArgs args) {
  auto assets = app.state<MapAssets>();
  // Without a managed MapAssets the call is rejected with plain text, not a LoadOutcome object.
  if (!assets) co_return fail(fmt::format("command {}: the map library is not ready", kLoadCommand));
  ProgressSender progress = [channel = std::move(args.progress)](std::string message) {
    channel.send_json(std::move(message));
  };
  auto loading = load_map_asset(std::move(assets), std::move(args.asset),
                                std::move(args.request_id), std::move(progress));
  auto result = co_await std::move(loading);
  // A failed load rejects the call with the outcome's JSON, for example
  // {"code":"busy","received":0,"status":null}.
  if (!result) co_return std::unexpected(shell::CommandRejection::of_json(load_outcome_json(result.error())));
  co_return std::move(*result);
}

}  // namespace tolvenmark::map_assets
