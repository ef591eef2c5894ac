/*
 * Checks a settings document handed over by the trainer page and saves it through a save dialog.
 * The command handler passes the caller's webview and text to save_settings_export, which runs
 * format_settings_export first and only then takes the process-wide dialog flag, so at most one
 * settings dialog is open at a time. The checked, re-written text goes to the file saver, and
 * save_reply turns the saved, cancelled or rejected result into the call's answer.
 */
#include "src/settings_export/settings_export.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "platform/base/flag_guard.h"
#include "platform/json/value.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"
#include "src/file_saver/save_file.h"

namespace tolvenmark::settings_export {

namespace {

// Set while a settings save dialog is open; independent of the other exports' flags.
std::atomic<bool> g_dialog_open{false};

// Linear search with exact byte comparison over the listed names, so a differently cased section
// name is refused.
bool is_section(std::string_view key) {
  return std::find(std::begin(kSettingsSections), std::end(kSettingsSections), key) != std::end(kSettingsSections);
}

// Only the unsigned integer 1 passes; 2 fails the comparison, and 0 or -1 are refused as well.
bool is_schema_one(const json::Value& value) {
  // 1.0 and 1e0 read as floating-point numbers and are refused.
  return value.is_number_integer() && value.is_number_unsigned() && value.get<std::uint64_t>() == 1;
}

}  // namespace

Result<std::string> format_settings_export(std::string_view content) {
  // Measured in bytes of the text before any parsing: 65536 bytes passes, 65537 is refused as too
  // large.
  if (content.size() > kMaxSettingsBytes) return fail(std::string(kSettingsTooLarge));
  auto document = json::parse_value(content);
  // A document whose top level is an array, string or number gets the same format error as
  // unparsable text.
  if (!document || !document->is_object()) return fail(std::string(kSettingsFormatInvalid));

  const auto format = document->find("format");
  if (format == document->end() || !format->is_string() || format->get_ref<const std::string&>() != kSettingsFormat) {
    return fail(std::string(kSettingsFormatInvalid));
  }
  const auto schema = document->find("schemaVersion");
  if (schema == document->end() || !is_schema_one(*schema)) return fail(std::string(kSettingsFormatInvalid));
  const auto sections = document->find("settings");
  if (sections == document->end() || !sections->is_object()) return fail(std::string(kSettingsFormatInvalid));
  // Only section names and their object type are checked, not what the sections hold; an empty
  // settings object passes, and other top-level members are written out as they are.
  for (const auto& [key, section] : sections->items()) {
    if (!is_section(key) || !section.is_object()) return fail(std::string(kSettingsContentInvalid));
  }

  // A failure while writing becomes the not-writable rejection rather than escaping the task.
  try {
    return json::write_pretty(*document);
  } catch (const std::exception&) {
    return fail(std::string(kSettingsNotWritable));
  }
}

rt::Task<Result<bool>> save_settings_export(shell::App& app, std::shared_ptr<shell::WebviewWindow> caller,
                                            std::string content) {
  // The command table admits only `main` on the trainer site; a call without its webview is refused.
  if (!caller) co_return fail(std::string(kNotTrainerWindow));
  auto formatted = format_settings_export(content);
  if (!formatted) co_return fail(std::move(formatted).error());

  // Taken only after the checks, so a refused document never blocks another export.
  auto open = FlagGuard::take(g_dialog_open);
  // A second call while a dialog is open is refused here, after its own document was already found
  // valid.
  if (!open) co_return fail(std::string(kSettingsDialogOpen));
  file_saver::SaveFileRequest request{.parent = std::move(caller),
                                 .default_file_name = std::string(kSettingsFileName),
                                 .content = std::move(*formatted),
                                 .app = &app,
                                 .title = std::string(kSettingsDialogTitle)};
  auto saved = co_await file_saver::save_file(std::move(request));
  // Releases the flag once the dialog has returned, whether the result is saved, cancelled or an
  // error.
  open->done();
  co_return saved;
}

Result<std::string> decode_settings_args(const shell::CommandArgs& args) { return args.text("content"); }

rt::Task<shell::CommandResult> save_settings_export_command(shell::App& app, shell::CommandCaller caller,
                                                            std::string content) {
  auto saving = save_settings_export(app, std::move(caller.webview), std::move(content));
  auto saved = co_await std::move(saving);
  co_return file_saver::save_reply(saved);
}

}  // namespace tolvenmark::settings_export
