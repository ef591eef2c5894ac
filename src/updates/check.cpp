/*
 * Runs the client's update check and turns its outcome into the shared update State, a status
 * message and an optional dialog. start_update_check moves the status to Checking under the State
 * mutex, publishes, and spawns update_check_task. The task asks the updater, adopts or drops a
 * package kept from a failed install, sets the final status (Idle, Available or Downloaded) under
 * the mutex, publishes again and, only when interactive, shows a dialog. A package URL counts only
 * when it lies under the release path of the endpoint's origin for that version.
 */
#include "src/updates/check.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "platform/base/process_output.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/app.h"
#include "platform/text/utf8.h"
#include "src/updates/updater.h"
#include "platform/url/url.h"
#include "src/updates/dialog.h"
#include "src/updates/download.h"
#include "src/updates/install.h"
#include "src/updates/menu.h"

namespace tolvenmark::updates {

namespace {

constexpr std::string_view kUpToDatePrefix = "当前已是最新版本 ";
constexpr std::string_view kUpToDateSuffix = "。";
constexpr std::string_view kNewVersionPrefix = "新版本 ";
constexpr std::string_view kNewVersionSuffix = " 可下载";
constexpr std::string_view kFoundPrefix = "发现新版本 ";
// Appended after the long failure text in the dialog only; the menu message uses the short text
// alone.
constexpr std::string_view kRetryHint = "\n\n可稍后通过「客户端更新」菜单重试，训练器可以继续使用。";
constexpr std::string_view kFailureLinePrefix = "壳更新检查：";
// Package URLs must start with the endpoint's origin, this path, the version and a slash.
constexpr std::string_view kReleasesPath = "/brassel/tolvenmark-desktop/releases/";
constexpr std::string_view kLaterButton = "稍后";

}  // namespace

// Used for the state message and the stderr line after a failed check; Other falls through to the
// text after the switch.
std::string_view short_text(UpdateCheckErrorKind kind) {
  switch (kind) {
    case UpdateCheckErrorKind::SourceUnavailable: return "更新源暂不可用，可重试";
    case UpdateCheckErrorKind::PlatformUnavailable: return "当前平台暂无更新包";
    case UpdateCheckErrorKind::InvalidManifest: return "更新清单无效，可重试";
    case UpdateCheckErrorKind::Timeout: return "检查更新超时，可重试";
    case UpdateCheckErrorKind::Network: return "无法连接更新服务，可重试";
    case UpdateCheckErrorKind::Other: break;
  }
  return "检查更新失败，可重试";
}

std::string_view long_text(UpdateCheckErrorKind kind) {
  switch (kind) {
    case UpdateCheckErrorKind::SourceUnavailable: return "更新源暂不可用，可能尚未发布更新清单或服务正在维护。";
    case UpdateCheckErrorKind::PlatformUnavailable: return "更新源尚未提供适用于当前操作系统和架构的安装包。";
    case UpdateCheckErrorKind::InvalidManifest: return "更新服务返回的清单格式无效，暂时无法确定最新版本。";
    case UpdateCheckErrorKind::Timeout: return "连接更新服务超时，请检查网络后重试。";
    case UpdateCheckErrorKind::Network: return "无法连接更新服务，请检查网络或代理设置后重试。";
    case UpdateCheckErrorKind::Other: break;
  }
  return "暂时无法检查客户端更新。";
}

std::string_view kind_name(UpdateCheckErrorKind kind) {
  switch (kind) {
    case UpdateCheckErrorKind::SourceUnavailable: return "SourceUnavailable";
    case UpdateCheckErrorKind::PlatformUnavailable: return "PlatformUnavailable";
    case UpdateCheckErrorKind::InvalidManifest: return "InvalidManifest";
    case UpdateCheckErrorKind::Timeout: return "Timeout";
    case UpdateCheckErrorKind::Network: return "Network";
    case UpdateCheckErrorKind::Other: break;
  }
  return "Other";
}

// Only Other keeps the error's own text; both not_json and invalid_release become InvalidManifest,
// and an HTTP status error becomes SourceUnavailable.
UpdateCheckError sort_check_error(const updates::CheckError& error) {
  using Kind = updates::CheckError::Kind;
  switch (error.kind) {
    case Kind::status: return {UpdateCheckErrorKind::SourceUnavailable, {}};
    case Kind::timeout: return {UpdateCheckErrorKind::Timeout, {}};
    case Kind::not_json:
    case Kind::invalid_release: return {UpdateCheckErrorKind::InvalidManifest, {}};
    case Kind::request: return {UpdateCheckErrorKind::Network, {}};
    case Kind::no_platform: return {UpdateCheckErrorKind::PlatformUnavailable, {}};
    case Kind::other: break;
  }
  return {UpdateCheckErrorKind::Other, error.text};
}

// Timeout gives the prefix, the short text and "（Timeout）"; Other with text x gives the prefix,
// the short text and "（Other("x")）", using full-width parentheses around the name.
std::string check_failure_line(const UpdateCheckError& error) {
  std::string name(kind_name(error.kind));
  if (error.kind == UpdateCheckErrorKind::Other) name += "(\"" + error.text + "\")";
  return fmt::format("{}{}（{}）", kFailureLinePrefix, short_text(error.kind), name);
}

std::string check_failure_dialog_text(UpdateCheckErrorKind kind) {
  return std::string(long_text(kind)) + std::string(kRetryHint);
}

std::string package_url_prefix(std::string_view endpoint, std::string_view version) {
  auto parsed = url::parse(endpoint);
  if (!parsed) return {};
  return parsed->origin().serialize() + std::string(kReleasesPath) + std::string(version) + "/";
}

bool is_release_package_url(std::string_view package_url, std::string_view endpoint, std::string_view version) {
  auto parsed = url::parse(package_url);
  if (!parsed) return false;
  // A URL with user name, password, query or fragment is refused even when its address would match
  // the prefix.
  if (!parsed->username().empty() || !parsed->password().empty() || parsed->query() || parsed->fragment()) return false;
  const auto prefix = package_url_prefix(endpoint, version);
  // An empty prefix refuses every package URL. The comparison runs on the parsed URL's serialized
  // form, not on the raw text.
  return !prefix.empty() && parsed->href().starts_with(prefix);
}

// Keeps at most kNotesLimit code points, counted by stepping `at` over whole code points; missing
// notes use kDefaultNotes. The min guards the case where `at` ends past the text's end.
std::string release_notes_text(const std::optional<std::string>& notes) {
  const std::string& text = notes ? *notes : std::string(kDefaultNotes);
  std::size_t at = 0;
  for (std::size_t count = 0; count < kNotesLimit && at < text.size(); ++count) {
    (void)tolvenmark::text::next_code_point(text, at);  // the notes are valid UTF-8: they were read as JSON
  }
  return text.substr(0, std::min(at, text.size()));
}

// Starts only from Idle or Available; a call during a check, download or install returns without a
// change. Resetting `pending` drops an offered release until the new check ends.
void start_update_check(shell::App& app, bool interactive) {
  auto state = app.state<State>();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    if (state->fields.status != UpdateStatus::Idle && state->fields.status != UpdateStatus::Available) return;
    state->fields.status = UpdateStatus::Checking;
    state->fields.pending.reset();
    state->fields.message = std::string(kCheckingText);
  }
  // Published after the lock is released, then the check runs detached.
  publish_update_state(app, *state);
  app.runtime().spawn_detached(update_check_task(app, interactive));
}

// The startup check is not interactive: it updates the state but never shows a dialog.
void check_updates_at_startup(shell::App& app) { start_update_check(app, false); }

rt::Task<void> update_check_task(shell::App& app, bool interactive) {
  auto state = app.state<State>();
  if (!state) co_return;
  const auto& settings = state->settings;
  const std::string& running = settings.updater.current_version;

  // Both branches below assign `checked` before it is read.
  updates::CheckResult checked = std::unexpected(updates::CheckError{});
  // A failure to build the updater becomes an Other error carrying its text, so it reaches the
  // stderr line with that text.
  if (auto built = updates::Updater::create(settings.updater); !built) {
    checked = std::unexpected(updates::CheckError{updates::CheckError::Kind::other, built.error()});
  } else {
    checked = co_await built->check();
  }

  // A package kept from a failed install serves only the release the feed offers now.
  std::optional<std::filesystem::path> kept;
  {
    std::lock_guard lock(state->mutex);
    // The kept path is cleared in every case: it is either adopted for the offered release or
    // deleted below.
    kept = std::exchange(state->fields.kept, std::nullopt);
  }
  std::optional<updates::VerifiedPackage> kept_package;
  // True only when the check succeeded, found a release, and that release's URL passes the origin
  // and path test.
  const bool offered = checked && *checked &&
                       is_release_package_url((**checked).url, settings.updater.endpoint, (**checked).version);
  if (kept && offered) {
    // When the kept package cannot be taken for this release, kept_package stays empty and the
    // release is offered for download as usual.
    kept_package = co_await take_kept_package_task(app, std::move(*kept), **checked);
  } else if (kept) {
    (void)co_await rt::run_blocking([kept = *kept] { updates::Updater::drop_kept_package(kept); });
  }

  std::optional<UpdateCheckError> failure;
  std::string dialog_text;
  bool offers_download = false;
  // Exactly one of four outcomes applies: check error, up to date, foreign package URL, or a
  // release offered (with or without a kept package).
  if (!checked) {
    failure = sort_check_error(checked.error());
  } else if (!*checked) {
    dialog_text = std::string(kUpToDatePrefix) + running + std::string(kUpToDateSuffix);
    std::lock_guard lock(state->mutex);
    state->fields.status = UpdateStatus::Idle;
    state->fields.message = dialog_text;
  } else if (auto& release = **checked;
             !is_release_package_url(release.url, settings.updater.endpoint, release.version)) {
    // A release whose URL fails the test is reported as a failure, and nothing is left pending.
    failure = UpdateCheckError{UpdateCheckErrorKind::Other, std::string(kForeignPackageUrl)};
  } else if (kept_package) {
    // Downloaded before its install failed: it installs again from the menu, without a download.
    release.download_timeout = settings.download_timeout;
    // The dialog shows the version, a blank line and the trimmed notes.
    dialog_text = std::string(kFoundPrefix) + release.version + "\n\n" + release_notes_text(release.notes);
    std::lock_guard lock(state->mutex);
    state->fields.message = std::string(kInstallFailedText);
    state->fields.status = UpdateStatus::Downloaded;
    state->fields.pending = std::move(release);
    state->fields.package = std::move(kept_package);
  } else {
    release.download_timeout = settings.download_timeout;
    dialog_text = std::string(kFoundPrefix) + release.version + "\n\n" + release_notes_text(release.notes);
    offers_download = true;
    std::lock_guard lock(state->mutex);
    // The menu message is the prefix, the version and the suffix, while the dialog carries the
    // notes.
    state->fields.message = std::string(kNewVersionPrefix) + release.version + std::string(kNewVersionSuffix);
    state->fields.status = UpdateStatus::Available;
    state->fields.pending = std::move(release);
  }

  // Every failure ends in Idle with the short text as message, the long text plus retry hint in
  // the dialog, and one line on stderr.
  if (failure) {
    stderr_line(check_failure_line(*failure));
    dialog_text = check_failure_dialog_text(failure->kind);
    std::lock_guard lock(state->mutex);
    state->fields.status = UpdateStatus::Idle;
    state->fields.message = std::string(short_text(failure->kind));
  }
  publish_update_state(app, *state);

  // The non-interactive check stops after publishing, for every outcome.
  if (!interactive) co_return;
  auto dialog = build_update_dialog(app, std::move(dialog_text));
  // Only a release offered for download gets the Download and Later buttons and an answer handler;
  // the other outcomes show an informational dialog.
  if (offers_download) {
    dialog.buttons = {std::string(kDownloadLabel), std::string(kLaterButton)};
    show_update_dialog(app, std::move(dialog), [&app](shell::DialogAnswer answer) { on_download_answer(app, answer); });
  } else {
    show_update_dialog(app, std::move(dialog));
  }
}

// Only the first button starts the download; Later or any other answer leaves the state Available.
void on_download_answer(shell::App& app, shell::DialogAnswer answer) {
  if (answer == shell::DialogAnswer::first) start_update_download(app);
}

}  // namespace tolvenmark::updates
