#include "src/file_saver/save_file.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "platform/base/process_output.h"
#include "platform/fs/temp_file.h"
#include "platform/runtime/blocking.h"
#include "platform/shell/app.h"
#include "platform/shell/command.h"
#include "platform/shell/window.h"
#include "platform/url/url.h"

namespace tolvenmark::file_saver {

std::optional<std::filesystem::path> chosen_local_path(const shell::SaveChoice& choice) {
  if (const auto* path = std::get_if<std::filesystem::path>(&choice)) return *path;
  const auto* chosen_url = std::get_if<shell::SaveUrl>(&choice);
  if (!chosen_url) return std::nullopt;
  auto parsed = url::parse(chosen_url->url);
  if (!parsed) return std::nullopt;
  return url::file_url_to_path(*parsed);
}

bool has_json_extension(const std::filesystem::path& path) {
  // std::filesystem gives a name that starts with its only dot no extension, as wanted.
  const std::string extension = path.extension().string();
  if (extension.size() != 1 + kJsonExtension.size()) return false;
  for (std::size_t i = 0; i < kJsonExtension.size(); ++i) {
    char c = extension[i + 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJsonExtension[i]) return false;
  }
  return true;
}

SaveResult write_file_replacing(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path directory = path.parent_path();
  if (directory.empty()) return fail(std::string(kInvalidLocation));
  // A temporary file that is dropped unpersisted removes itself, so every failure below cleans up.
  auto temp = fs::TempFile::create(directory, kTempPrefix);
  if (!temp) return fail(std::string(kDirectoryNotWritable));
  if (!temp->write(content)) return fail(std::string(kSaveFailed));
  if (!temp->sync()) return fail(std::string(kSaveFailed));
  if (!temp->persist(path)) return fail(std::string(kSaveFailed));
  return true;
}

namespace {

std::optional<shell::DialogParent> dialog_owner(const std::shared_ptr<shell::WebviewWindow>& parent) {
  if (!parent) return std::nullopt;
  auto owner = parent->dialog_parent();
  if (!owner) return std::nullopt;  // a window that is gone owns nothing; the dialog stands alone
  return *std::move(owner);
}

}  // namespace

SaveResult save_file_blocking(SaveFileRequest request) {
  shell::DialogService* dialogs = request.app ? request.app->dialogs() : nullptr;
  if (!dialogs) {
    // The builder registers the dialog service at start; without it the program is built wrongly.
    stderr_line("save_file: the application has no dialog service");
    std::abort();
  }

  shell::SaveDialog dialog;
  dialog.title = std::move(request.title);
  dialog.default_name = std::move(request.default_file_name);
  dialog.filters.push_back({std::string(kJsonFilterName), {std::string(kJsonExtension)}});
  dialog.owner = dialog_owner(request.parent);

  auto choice = dialogs->choose_save_path(std::move(dialog));
  // A dialog that could not be shown is no answer of the user's: the export did not happen.
  if (!choice) return fail(std::string(kExportIncomplete));
  if (std::holds_alternative<shell::SaveCancelled>(*choice)) return false;

  auto path = chosen_local_path(*choice);
  if (!path) return fail(std::string(kNotLocalFile));
  // The dialog's filter does not stop a typed name with another extension; this does.
  if (!has_json_extension(*path)) return fail(std::string(kNotJsonFile));
  return write_file_replacing(*path, request.content);
}

rt::Task<SaveResult> save_file(SaveFileRequest request) {
  auto job = [request = std::move(request)]() mutable { return save_file_blocking(std::move(request)); };
  auto answer = co_await rt::run_blocking(std::move(job));
  if (!answer) co_return fail(std::string(kExportIncomplete));
  co_return std::move(*answer);
}

shell::CommandResult save_reply(const SaveResult& saved) {
  if (!saved) return fail(saved.error());
  return std::string(*saved ? "true" : "false");
}

}  // namespace tolvenmark::file_saver
