// The update check: asks the release feed once, silently at start and whenever the user chooses
// "检查更新"; a found release becomes the State's pending update, every failure one of six kinds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"
#include "platform/shell/dialog.h"
#include "src/updates/release.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::updates {

// The status line while a check runs, and while a package kept from a failed install is checked again.
inline constexpr std::string_view kCheckingText = "正在检查更新…";

enum class UpdateCheckErrorKind { SourceUnavailable, PlatformUnavailable, InvalidManifest, Timeout, Network, Other };

struct UpdateCheckError {
  UpdateCheckErrorKind kind = UpdateCheckErrorKind::Other;
  std::string text;  // Other only: the updater's text, shown on standard error alone
};

inline constexpr std::string_view kForeignPackageUrl = "更新包地址不属于本产品发布目录";
inline constexpr std::string_view kDefaultNotes = "壳功能与稳定性更新。";
inline constexpr std::size_t kNotesLimit = 2000;  // characters shown of the release notes

std::string_view short_text(UpdateCheckErrorKind kind);  // the status line and standard error
std::string_view long_text(UpdateCheckErrorKind kind);   // the dialog
std::string_view kind_name(UpdateCheckErrorKind kind);

// Sorts a failure of the updater's check into a kind.
UpdateCheckError sort_check_error(const updates::CheckError& error);
// The standard-error line of a failed check: "壳更新检查：" + short text + "（" + name + "）", the
// name of Other followed by its text in parentheses and double quotes.
std::string check_failure_line(const UpdateCheckError& error);
// The dialog text of a failed check.
std::string check_failure_dialog_text(UpdateCheckErrorKind kind);

// "https://" + the feed's host, "/brassel/tolvenmark-desktop/releases/", the version and "/"; empty
// when the endpoint is not a URL.
std::string package_url_prefix(std::string_view endpoint, std::string_view version);
// A package URL belongs to the product when, as the URL parser normalises it, it has no user name,
// password, query or fragment and begins with the prefix of its release's version.
bool is_release_package_url(std::string_view package_url, std::string_view endpoint, std::string_view version);
// The notes shown for a release: its own (or the default text when it has none), at most
// kNotesLimit characters.
std::string release_notes_text(const std::optional<std::string>& notes);

// Starts a check when the status is Idle or Available; does nothing otherwise.
void start_update_check(shell::App& app, bool interactive);
// The silent check at the end of start-up.
void check_updates_at_startup(shell::App& app);
rt::Task<void> update_check_task(shell::App& app, bool interactive);
// The new-version dialog's answer: "下载更新" starts the download.
void on_download_answer(shell::App& app, shell::DialogAnswer answer);

}  // namespace tolvenmark::updates
