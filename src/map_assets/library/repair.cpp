/*
 * Repairs one map's catalog entries, one after another. Each entry is fetched as a verified copy,
 * with progress recorded under a journal id. Its content then goes to the blocking restore, which
 * rewrites damaged copies in the cache and installed directories. repair_map_library tries the
 * repair gate, then awaits the library lock, and releases them in the reverse order. The command
 * handler checks the caller before anything else. It answers with the result JSON, or with the
 * text of the first failure.
 */
#include "src/map_assets/library/repair.h"

#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/json/writer.h"
#include "platform/runtime/blocking.h"
#include "platform/shell/app.h"
#include "src/map_assets/library/library_window.h"
#include "src/map_assets/library/object_copy.h"
#include "src/map_assets/verify.h"
#include "src/map_assets/load_map_asset.h"
#include "src/map_assets/map_assets.h"

namespace tolvenmark::map_assets {
namespace {

// True only when status succeeds and finds something, so an unreadable path or a dangling link
// counts as missing.
bool has_metadata(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;  // follows links
}

// Create and write failures share one text; the return after the switch covers a step value
// outside the enum.
std::string_view restore_failure_text(CopyStep step) {
  switch (step) {
    case CopyStep::create:
    case CopyStep::write: return kRestoreCannotWrite;
    case CopyStep::flush: return kRestoreCannotFlush;
    case CopyStep::move: return kRestoreCannotReplace;
  }
  return kRestoreCannotWrite;
}

// Part B for one entry: the journalled fetch, then the restore on the blocking pool.
rt::Task<Result<std::uint32_t>> repair_entry(std::shared_ptr<MapAssets> assets, Asset asset) {
  // The journal id is the prefix followed by the entry's digest; begin, progress and complete all
  // use this one id.
  const std::string request_id = std::string(kRepairJournalPrefix) + asset.sha256;
  assets->journal.journal_begin(request_id, asset);
  // No cancel signal and no registration among the loads: progress goes to the journal only.
  ProgressSink report = [assets, request_id](std::string_view source, std::uint64_t received) {
    assets->journal.journal_progress(request_id, source, received);
  };
  auto fetching = fetch_verified_asset(assets, asset, std::move(report));
  auto fetched = co_await std::move(fetching);
  // Completion is journalled before the failure check, with nullopt on success and the fetch's
  // outcome otherwise, so every begun entry is closed in the journal.
  assets->journal.journal_complete(request_id, fetched ? std::nullopt : std::optional<LoadOutcome>(fetched.error()));
  if (!fetched) co_return fail(std::string(repair_fetch_failure_text(fetched.error())));

  // The verified content moves into the blocking job, and restore sees it only as a span.
  auto restore = [dirs = assets->dirs, asset, content = std::move(*fetched)] {
    return restore_asset_copies(dirs, asset, content.view());
  };
  auto restored = co_await rt::run_blocking(std::move(restore));
  // A blocking job that did not finish answers with kRestoreLost, not with any text of its own.
  if (!restored) co_return fail(std::string(kRestoreLost));
  co_return std::move(*restored);
}

// One entry after another; the first failure ends the repair.
rt::Task<Result<RepairResult>> repair_entries(std::shared_ptr<MapAssets> assets, std::vector<Asset> entries) {
  // checked is the entry count from the start; on a failure only the error text is returned, not a
  // partial result.
  RepairResult result{entries.size(), 0};
  for (auto& asset : entries) {
    auto repairing = repair_entry(assets, std::move(asset));
    auto repaired = co_await std::move(repairing);
    if (!repaired) co_return fail(std::move(repaired.error()));
    // Each entry adds 0, 1 or 2: three entries restoring 0, 2 and 1 files give {3, 3}.
    result.repaired += *repaired;
  }
  co_return result;
}

}  // namespace

std::string repair_result_json(const RepairResult& result) {
  json::Writer out;
  out.begin_object().key("checked").unsigned_number(result.checked).key("repaired").unsigned_number(result.repaired);
  return out.end_object().take();
}

std::string_view repair_fetch_failure_text(const LoadOutcome& failure) {
  // http, timeout and network failures map to the retry text, a size mismatch to the verification
  // text, and every other code to the storage text.
  switch (failure.code) {
    case LoadCode::http:
    case LoadCode::timeout:
    case LoadCode::network: return kRepairDownloadIncomplete;
    case LoadCode::size: return kRepairDownloadMismatch;
    default: return kRepairCannotStore;
  }
}

Result<std::uint32_t> restore_asset_copies(const StoreDirs& dirs, const Asset& asset,
                                           std::span<const std::uint8_t> content) {
  std::uint32_t written = 0;
  // Cache first, then installed; the shipped directory is only looked at, never written.
  for (const auto* directory : std::array{&dirs.cache, &dirs.installed}) {
    const auto target = object_path(*directory, asset);
    // Example: no cache copy, no installed copy, but a shipped file present. The cache is skipped,
    // the installed target fails is_good_copy and is written, giving 1.
    if (!has_metadata(target)) {
      // A missing cache copy stays missing (a download has put one there when it was needed); a
      // missing preserved copy comes back only for a map the installation ships.
      if (directory == &dirs.cache || !has_metadata(object_path(dirs.shipped, asset))) continue;
    }
    // A copy that passes verification is left alone, so a healthy map yields 0 writes.
    if (is_good_copy(target, asset)) continue;
    std::error_code ec;
    // The directory is created only when a write is due.
    std::filesystem::create_directories(*directory, ec);
    if (ec) return fail(std::string(kRestoreNoDirectory));
    if (auto copied = write_object_copy(*directory, target, content); !copied)
      return fail(std::string(restore_failure_text(copied.error().step)));
    ++written;
  }
  return written;
}

rt::Task<Result<RepairResult>> repair_map_library(std::shared_ptr<MapAssets> assets, std::string slug) {
  // Only tried: a repair started while another holds the permit fails at once with kRepairBusy.
  auto permit = assets->repair_gate.try_acquire();
  if (!permit) co_return fail(std::string(kRepairBusy));
  // Awaited after the permit, so a running preservation delays a repair, but a second repair never
  // queues here.
  auto locking = assets->library_lock.lock();
  auto guard = co_await std::move(locking);

  std::vector<Asset> entries;
  // Only entries whose path slug equals the argument exactly are kept; if none match, the
  // kRepairUnknownMap default below stands.
  auto catalog = assets->catalog_snapshot();
  for (auto& asset : catalog)
    if (asset_slug(asset.path) == slug) entries.push_back(std::move(asset));

  Result<RepairResult> outcome = fail(std::string(kRepairUnknownMap));
  if (!entries.empty()) {
    auto repairing = repair_entries(assets, std::move(entries));
    outcome = co_await std::move(repairing);
  }
  // Lock before permit, on success and failure alike.
  guard.unlock();
  permit->release();
  co_return outcome;
}

Result<std::string> decode_repair_args(const shell::CommandArgs& args) { return args.text("slug"); }

rt::Task<shell::CommandResult> repair_map_library_command(shell::App& app, shell::CommandCaller caller,
                                                          std::string slug) {
  // The caller check runs before any state lookup, and its failure is the answer.
  auto checking = check_library_caller(std::move(caller.webview));
  TM_CO_TRY_VOID(co_await std::move(checking));
  auto assets = app.state<MapAssets>();
  // A missing MapAssets state answers with the storage text.
  if (!assets) co_return fail(std::string(kRepairCannotStore));
  auto repairing = repair_map_library(std::move(assets), std::move(slug));
  TM_CO_TRY(repaired, co_await std::move(repairing));
  co_return repair_result_json(repaired);
}

}  // namespace tolvenmark::map_assets
