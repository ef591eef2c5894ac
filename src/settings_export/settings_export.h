// The page command save_settings_export: the trainer page hands over its settings as JSON text; the
// client checks the document's frame, writes it again in the export form (two-space indentation,
// keys sorted by their bytes at every depth) and saves it where the user chooses. At most one
// settings save dialog is open at a time.
//
// The command table decodes `content` (decode_settings_args) and runs save_settings_export_command
// as a task whose result is the call's one answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "platform/shell/command.h"

namespace tolvenmark::shell {
class App;
class WebviewWindow;
}  // namespace tolvenmark::shell

namespace tolvenmark::settings_export {

inline constexpr std::string_view kSettingsCommand = "save_settings_export";

inline constexpr std::size_t kMaxSettingsBytes = 65536;
inline constexpr std::string_view kSettingsFormat = "tolvenmark-settings";
inline constexpr std::string_view kSettingsFileName = "Tolvenmark-settings.json";
inline constexpr std::string_view kSettingsDialogTitle = "导出 Tolvenmark 设置";

// Rejection texts.
inline constexpr std::string_view kNotTrainerWindow = "此操作只用于训练器窗口";
inline constexpr std::string_view kSettingsTooLarge = "设置文件过大";
inline constexpr std::string_view kSettingsFormatInvalid = "设置文件格式无效";
inline constexpr std::string_view kSettingsContentInvalid = "设置文件内容无效";
inline constexpr std::string_view kSettingsNotWritable = "无法生成设置文件";
inline constexpr std::string_view kSettingsDialogOpen = "设置保存窗口已打开";

// The sections a settings document may hold.
inline constexpr std::string_view kSettingsSections[] = {
    "keyBindings", "audio", "graphics", "combat", "viewport",
    "controls", "movement", "minimap", "crosshair", "abilityTraining",
};

// Checks the document (size, JSON, format, schema version, sections) and answers the text that is
// written to the file.
Result<std::string> format_settings_export(std::string_view content);

// The command body: checks the document, then saves it with the file saver over the caller.
// true: saved; false: the user cancelled; an error: the rejection text.
rt::Task<Result<bool>> save_settings_export(shell::App& app, std::shared_ptr<shell::WebviewWindow> caller,
                                            std::string content);

// The command's argument: `content` (a missing or non-text argument rejects the call with the
// shell's argument error).
Result<std::string> decode_settings_args(const shell::CommandArgs& args);
// The handler: true when saved, false when the user cancelled, or the rejection text.
rt::Task<shell::CommandResult> save_settings_export_command(shell::App& app, shell::CommandCaller caller,
                                                            std::string content);

}  // namespace tolvenmark::settings_export
