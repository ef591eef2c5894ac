/*
 * Runs the diagnostics export behind a process-wide flag. It gathers the identity, the start-up
 * phase, the main page's snapshot, the map-asset journal and the runtime log into ExportInputs. It
 * then renders the document as pretty JSON and hands it to the save-file dialog. The page command
 * and the detached task both call run_diagnostics_export and differ only in which window owns the
 * dialog and where an error ends up.
 */
#include "src/diagnostics/diagnostics_export.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "platform/base/flag_guard.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"
#include "src/map_assets/map_assets.h"
#include "src/diagnostics/export_document.h"
#include "src/file_saver/save_file.h"
#include "src/page_script/page_script.h"
#include "src/supervision/startup.h"
#include "src/message_dialog/message_dialog.h"

namespace tolvenmark::diagnostics {

namespace {

// True while an export runs, from its first step until it has finished.
std::atomic<bool> g_export_running{false};

std::string current_phase(shell::App& app) {
  auto startup = app.state<supervision::Startup>();
  // Before the Startup state exists, the phase reads as kPhaseIdle. Afterwards the text is copied
  // under its lock.
  if (!startup) return std::string(supervision::kPhaseIdle);
  std::lock_guard lock(startup->lock);
  return startup->phase;
}

// The page's own description of itself, read from `main` whatever window asked for the export.
rt::Task<std::optional<std::string>> read_page_snapshot(shell::App& app) {
  auto main = app.get_webview_window(windows::kMainWindow);
  // With no main window, the snapshot is absent and the export still goes on.
  if (!main) co_return std::nullopt;
  auto evaluation =
      page_script::evaluate_page_script(app, std::move(main), std::string(kSnapshotScript), kSnapshotTimeout);
  co_return co_await std::move(evaluation);
}

}  // namespace

std::string diagnostics_file_name(std::uint64_t created_at_unix) {
  return std::string(kExportFilePrefix) + std::to_string(created_at_unix) + ".json";
}

rt::Task<Result<bool>> run_diagnostics_export(shell::App& app, std::shared_ptr<shell::WebviewWindow> parent) {
  // An empty result from take fails the call at once with kExportRunning, before anything is
  // gathered.
  auto running = FlagGuard::take(g_export_running);
  if (!running) co_return fail(std::string(kExportRunning));

  ExportInputs inputs;
  // Milliseconds are truncated to whole seconds: 1700000000999 ms gives 1700000000, which also
  // becomes part of the file name.
  inputs.created_at_unix = app.runtime().clock().now_unix_ms() / 1000;
  inputs.app_id = app.context().identifier;
  inputs.version = app.context().version;
  inputs.webview_version = app.webview_version();
  // Each lock is taken for its copy only, and none across the page's answer or the dialog.
  inputs.phase = current_phase(app);
  inputs.snapshot_text = co_await read_page_snapshot(app);
  if (auto assets = app.state<map_assets::MapAssets>()) inputs.journal = assets->journal.copy_journal_entries();
  if (auto log = app.state<runtime_log::RuntimeLog>()) inputs.log = log->snapshot();

  std::string content;
  // An exception from building or writing the document becomes the kExportNotWritable error text.
  try {
    content = json::write_pretty(build_diagnostics_document(inputs));
  } catch (const std::exception&) {
    co_return fail(std::string(kExportNotWritable));
  }

  file_saver::SaveFileRequest request{.parent = std::move(parent),
                                 .default_file_name = diagnostics_file_name(inputs.created_at_unix),
                                 .content = std::move(content),
                                 .app = &app,
                                 .title = std::string(kExportDialogTitle)};
  auto saved = co_await file_saver::save_file(std::move(request));
  running->done();
  co_return saved;
}

rt::Task<shell::CommandResult> export_diagnostics_command(shell::App& app, shell::CommandCaller caller,
                                                          shell::NoArguments) {
  // The calling webview becomes the dialog's parent, and save_reply turns the result into the
  // page's answer.
  auto exporting = run_diagnostics_export(app, std::move(caller.webview));
  auto saved = co_await std::move(exporting);
  co_return file_saver::save_reply(saved);
}

rt::Task<void> diagnostics_export_task(shell::App& app) {
  // The main window parents the dialog when it exists.
  auto exporting = run_diagnostics_export(app, app.get_webview_window(windows::kMainWindow));
  auto saved = co_await std::move(exporting);
  // Saved or cancelled: the user saw the dialog close, nothing more to say.
  if (!saved) message_dialog::show_message_dialog(app, saved.error());
}

}  // namespace tolvenmark::diagnostics
