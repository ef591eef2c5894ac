// Where the dialog service's save dialogs open, as a desktop user expects: in the folder last chosen
// in a save dialog of the same title during this run, else in the user's documents folder, else in
// the home folder. A folder that is no longer a directory is passed over. Kept in memory only.
//
//   SaveFolders folders(documents, home);
//   open_dialog_in(folders.start(dialog.title));
//   folders.chosen(dialog.title, choice);   // when the user answers
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/dialog.h"

namespace tolvenmark::shell {

class SaveFolders {
 public:
  // `documents`: the desktop's documents folder, none where the user has none set.
  SaveFolders(std::optional<std::filesystem::path> documents, std::filesystem::path home);

  // The folder a dialog of this title opens in; empty when not even the home folder is a directory.
  std::filesystem::path start(std::string_view title) const;
  // The user's answer to a dialog of this title: a local path's folder is where the next one opens.
  void chosen(std::string_view title, const SaveChoice& choice);

 private:
  const std::optional<std::filesystem::path> documents_;
  const std::filesystem::path home_;
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path, std::less<>> last_chosen_;
};

}  // namespace tolvenmark::shell
