// The webview profile of this run. A user who suspects stored page data asks from the menu for one
// restart with an empty profile: a marker file is written and the client restarts; the next start
// finds the marker, prepares a new directory under "support-profiles", removes the marker and runs
// with that directory. The ordinary profile is never touched, and the temporary one is kept on disk.
//
//   auto chosen = select_profile(app);                       // step 4 of setup
//   app.manage(std::make_shared<Profile>(chosen.profile));
//   if (chosen.preparation_failed) show_message_dialog(app, std::string(kProfilePreparationFailedText));
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/result.h"
#include "platform/shell/dialog.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::recovery {

inline constexpr std::string_view kFreshProfileMarker = "support-next-launch-fresh";
inline constexpr std::string_view kFreshProfileMarkerContent = "1";
inline constexpr std::string_view kProfilesDirName = "support-profiles";
inline constexpr std::string_view kProfileDirPrefix = "startup-";

inline constexpr std::string_view kProfilePreparationFailedText =
    "临时设置目录无法创建，本次仍使用原设置。请导出诊断信息。";
inline constexpr std::string_view kFreshProfileRequestFailedText = "无法准备临时设置，请导出诊断信息。";

// Managed state: the webviews' data directory when this run uses a temporary profile.
struct Profile {
  std::optional<std::filesystem::path> data_directory{};
};

struct ProfileSelection {
  Profile profile{};
  bool preparation_failed = false;  // a marker was found but no temporary profile could be made
};

// The choice for the local data directory (or the failure to resolve it). Consumes the marker
// only once the new directory exists, so a request is honoured for one start at most.
ProfileSelection choose_profile(const Result<std::filesystem::path>& local_data_dir);

// choose_profile for the application's directory, recorded as "profile-selected".
ProfileSelection select_profile(shell::App& app);

// Creates the directory with its parents and writes the marker in place.
Result<void> write_fresh_profile_marker(const Result<std::filesystem::path>& local_data_dir);

// After the user's answer to the confirmation: writes the marker and restarts the client; a
// failure is shown in a message dialog instead. Nothing happens when the user did not confirm.
void request_fresh_profile(shell::App& app, bool confirmed);

// The confirmation dialog's answer callback (a dialog thread): its first button confirms.
void on_fresh_profile_answer(shell::App& app, shell::DialogAnswer answer);

}  // namespace tolvenmark::recovery
