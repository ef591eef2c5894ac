/*
 * Picks a save dialog's starting folder from a per-title memory of the last chosen folder, falling
 * back to documents and then home, each checked as a directory at the time of asking.
 */
#include "platform/shell/save_folders.h"

#include <system_error>
#include <utility>
#include <variant>

namespace tolvenmark::shell {

namespace {

bool is_folder(const std::filesystem::path& folder) {
  // The error_code form makes a folder that cannot be examined count as no folder rather than
  // throw.
  std::error_code error;
  return !folder.empty() && std::filesystem::is_directory(folder, error);
}

}  // namespace

SaveFolders::SaveFolders(std::optional<std::filesystem::path> documents, std::filesystem::path home)
    : documents_(std::move(documents)), home_(std::move(home)) {}

std::filesystem::path SaveFolders::start(std::string_view title) const {
  {
    std::lock_guard lock(mutex_);
    if (auto found = last_chosen_.find(title); found != last_chosen_.end() && is_folder(found->second)) {
      return found->second;
    }
  }
  if (documents_ && is_folder(*documents_)) return *documents_;
  return is_folder(home_) ? home_ : std::filesystem::path();
}

void SaveFolders::chosen(std::string_view title, const SaveChoice& choice) {
  const auto* path = std::get_if<std::filesystem::path>(&choice);
  // An answer holding no path, or a path without a parent part such as a bare file name, leaves
  // the remembered folder as it was.
  if (!path || !path->has_parent_path()) return;
  std::lock_guard lock(mutex_);
  last_chosen_.insert_or_assign(std::string(title), path->parent_path());
}

}  // namespace tolvenmark::shell
