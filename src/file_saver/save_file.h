// The one routine that writes an export to a place the user chooses: the native save dialog, a
// check of the answer, and the bytes written through a temporary file in the chosen directory
// that is flushed and then renamed onto the chosen name. The chosen file therefore holds either
// its previous content or exactly the new one, never a part.
//
//   auto saved = co_await file_saver::save_file({.parent = call.webview,
//                                                .default_file_name = "Tolvenmark-settings.json",
//                                                .content = std::move(text), .app = &app,
//                                                .title = "导出 Tolvenmark 设置"});
//   co_return save_reply(saved);  // true, false (the user cancelled) or the display text
//
// The call keeps no state and takes no lock; callers that must not open two dialogs at once keep
// their own busy flag.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "platform/shell/command.h"
#include "platform/shell/dialog.h"

namespace tolvenmark::shell {
class App;
class WebviewWindow;
}  // namespace tolvenmark::shell

namespace tolvenmark::file_saver {

// Display texts of the failures.
inline constexpr std::string_view kNotLocalFile = "请选择本地文件";
inline constexpr std::string_view kNotJsonFile = "请保存为 JSON 文件";
inline constexpr std::string_view kInvalidLocation = "保存位置无效";
inline constexpr std::string_view kDirectoryNotWritable = "无法写入所选目录";
inline constexpr std::string_view kSaveFailed = "保存文件失败";
inline constexpr std::string_view kExportIncomplete = "文件导出未完成";

inline constexpr std::string_view kJsonFilterName = "JSON";
inline constexpr std::string_view kJsonExtension = "json";
// Temporary files are named with this prefix and six random characters, so they never end in ".json".
inline constexpr std::string_view kTempPrefix = ".tmp";

// Owns everything the blocking worker needs, so the caller keeps nothing alive for it.
struct SaveFileRequest {
  std::shared_ptr<shell::WebviewWindow> parent{};  // when set, the dialog is owned by this window
  std::string default_file_name{};
  std::string content{};
  shell::App* app = nullptr;  // reaches the dialog service; never null
  std::string title{};
};

// true: saved; false: the user cancelled and nothing was written; an error: one of the texts above.
using SaveResult = Result<bool>;

// The user's answer as a local path: a path as it is, a "file" URL converted by the URL rules;
// nothing for any other answer.
std::optional<std::filesystem::path> chosen_local_path(const shell::SaveChoice& choice);

// The file name's extension (after its last dot; a name that starts with its only dot has none) is
// "json" in any mix of case.
bool has_json_extension(const std::filesystem::path& path);

// Writes `content` to a temporary file in the path's directory, flushes it to disk and renames it
// onto `path`. No temporary file remains after a failure.
SaveResult write_file_replacing(const std::filesystem::path& path, std::string_view content);

// The blocking body: shows the dialog and waits on this thread for as long as it is open, checks
// the answer and writes. Never on the main thread.
SaveResult save_file_blocking(SaveFileRequest request);

// Runs save_file_blocking on the blocking pool and waits for it; a lost blocking task answers
// kExportIncomplete.
rt::Task<SaveResult> save_file(SaveFileRequest request);

// The answer of a page's export command: true when saved, false when the user cancelled, a
// rejection with the display text otherwise.
shell::CommandResult save_reply(const SaveResult& saved);

}  // namespace tolvenmark::file_saver
