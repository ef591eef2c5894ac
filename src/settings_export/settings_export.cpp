#include "src/settings_export/settings_export.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "platform/base/flag_guard.h"
#include "platform/json/value.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"
#include "src/file_saver/save_file.h"

namespace tolvenmark::settings {

namespace {

// Set while a settings save dialog is open; independent of the other exports' flags.
std::atomic<bool> g_dialog_open{false};

bool is_section(std::string_view key) {
  return std::find(std::begin(kSettingsSections), std::end(kSettingsSections), key) != std::end(kSettingsSections);
}

bool is_schema_one(const json::Value& value) {
  // 1.0 and 1e0 read as floating-point numbers and are refused.
  return value.is_number_integer() && value.is_number_unsigned() && value.get<std::uint64_t>() == 1;
}

}  // namespace

Result<std::string> format_settings_export(std::string_view content) {
  if (content.size() > kMaxSettingsBytes) return fail(std::string(kSettingsTooLarge));
  auto document = json::parse_value(content);
  if (!document || !document->is_object()) return fail(std::string(kSettingsFormatInvalid));

  const auto format = document->find("format");
  if (format == document->end() || !format->is_string() || format->get_ref<const std::string&>() != kSettingsFormat) {
    return fail(std::string(kSettingsFormatInvalid));
  }
  const auto schema = document->find("schemaVersion");
  if (schema == document->end() || !is_schema_one(*schema)) return fail(std::string(kSettingsFormatInvalid));
  const auto sections = document->find("settings");
  if (sections == document->end() || !sections->is_object()) return fail(std::string(kSettingsFormatInvalid));
  for (const auto& [key, section] : sections->items()) {
    if (!is_section(key) || !section.is_object()) return fail(std::string(kSettingsContentInvalid));
  }

  try {
    return json::write_pretty(*document);
  } catch (const std::exception&) {
    return fail(std::string(kSettingsNotWritable));
  }
}

rt::Task<Result<bool>> save_settings_export(shell::App& app, std::shared_ptr<shell::WebviewWindow> caller,
                                            std::string content) {
  // The capability table has checked the page's origin; the window is checked here once more.
  if (!caller || caller->label() != windows::kMainWindow) co_return fail(std::string(kNotTrainerWindow));
  auto formatted = format_settings_export(content);
  if (!formatted) co_return fail(std::move(formatted).error());

  // Taken only after the checks, so a refused document never blocks another export.
  auto open = FlagGuard::take(g_dialog_open);
  if (!open) co_return fail(std::string(kSettingsDialogOpen));
  files::SaveFileRequest request{.parent = std::move(caller),
                                 .default_file_name = std::string(kSettingsFileName),
                                 .content = std::move(*formatted),
                                 .app = &app,
                                 .title = std::string(kSettingsDialogTitle)};
  auto saved = co_await files::save_file(std::move(request));
  open->done();
  co_return saved;
}

rt::Task<void> save_settings_export_command(shell::App& app, shell::CommandCall call) {
  auto content = call.args.text("content");
  if (!content) {
    call.answer.reject_text(content.error());
    co_return;
  }
  auto saving = save_settings_export(app, call.webview, std::move(*content));
  auto saved = co_await std::move(saving);
  files::answer_save_result(call.answer, saved);
}

}  // namespace tolvenmark::settings
