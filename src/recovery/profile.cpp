/*
 * Decides at start whether this run's webviews use a new temporary profile, and lets the user ask
 * for one on the next start. request_fresh_profile writes a marker file into the local data
 * directory and restarts the client. On the next start choose_profile finds the marker, creates a
 * uniquely named directory under the profiles directory, then removes the marker. select_profile
 * records what was chosen. The marker is the only state carried from one run to the next.
 */
#include "src/recovery/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/fs/random_name.h"
#include "platform/shell/app.h"
#include "src/runtime_log/runtime_log.h"
#include "src/message_dialog/message_dialog.h"

namespace tolvenmark::recovery {

using runtime_log::Details;
using runtime_log::kNativeWindow;
using runtime_log::record_event;

namespace {

// A name drawn again on a collision; after this many collisions something else is wrong.
constexpr int kProfileNameAttempts = 64;

Result<std::filesystem::path> create_profile_directory(const std::filesystem::path& profiles) {
  // Only EEXIST draws a new random name; any other mkdir error ends the search at once, and 64
  // collisions in a row end it as a failure.
  for (int attempt = 0; attempt < kProfileNameAttempts; ++attempt) {
    auto candidate = profiles / (std::string(kProfileDirPrefix) + fs::random_alnum());
    // mkdir tests and claims the name in one step, so a name that already exists is never reused.
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) return fail(std::error_code(errno, std::generic_category()).message());
  }
  return fail("no free profile directory name");
}

}  // namespace

ProfileSelection choose_profile(const Result<std::filesystem::path>& local_data_dir) {
  // Without a resolved data directory no marker can be looked at, so the ordinary profile is used
  // and no failure is flagged.
  if (!local_data_dir) return {};
  const auto marker = *local_data_dir / kFreshProfileMarker;
  struct stat metadata {};
  // lstat looks at the entry itself, so any entry with the marker's name counts as a request; only
  // its absence means the ordinary profile.
  if (::lstat(marker.c_str(), &metadata) != 0) return {};

  // The marker exists from here on, so every early return reports a failed preparation with an
  // empty profile and leaves the marker for the next start.
  ProfileSelection failed{.profile = {}, .preparation_failed = true};
  const auto profiles = *local_data_dir / kProfilesDirName;
  std::error_code error;
  std::filesystem::create_directories(profiles, error);
  if (error) return failed;
  auto directory = create_profile_directory(profiles);
  if (!directory) return failed;
  // unlink, not remove: a marker that is a directory must not vanish as if it were the file, or a
  // broken marker would be honoured once and then silently forgotten.
  if (::unlink(marker.c_str()) != 0) return failed;
  // Reached only after the marker is gone; a directory that was created but whose marker could not
  // be removed is reported as failed and stays on disk.
  return {.profile = {.data_directory = *directory}, .preparation_failed = false};
}

ProfileSelection select_profile(shell::App& app) {
  auto chosen = choose_profile(app.local_data_dir());
  record_event(app, kNativeWindow, "profile-selected",
               Details()
                   .add("temporary", chosen.profile.data_directory.has_value())
                   .add("preparationFailed", chosen.preparation_failed));
  return chosen;
}

Result<void> write_fresh_profile_marker(const Result<std::filesystem::path>& local_data_dir) {
  if (!local_data_dir) return fail(local_data_dir.error());
  std::error_code error;
  std::filesystem::create_directories(*local_data_dir, error);
  if (error) return fail(error.message());
  const auto marker = *local_data_dir / kFreshProfileMarker;
  // trunc replaces any earlier content; a failure to open, write or flush all show in the stream
  // state that is checked after close.
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << kFreshProfileMarkerContent;
  out.close();
  if (!out) return fail("the marker " + marker.string() + " cannot be written");
  return {};
}

void request_fresh_profile(shell::App& app, bool confirmed) {
  if (!confirmed) return;
  // The restart happens only once the marker is written; on failure this run continues with its
  // current profile.
  if (!write_fresh_profile_marker(app.local_data_dir())) {
    message_dialog::show_message_dialog(app, std::string(kFreshProfileRequestFailedText));
    return;
  }
  record_event(app, kNativeWindow, "fresh-profile-requested");
  app.restart();
}

void on_fresh_profile_answer(shell::App& app, shell::DialogAnswer answer) {
  // Any answer other than the first button, including closing the dialog, leaves everything as it
  // is.
  request_fresh_profile(app, answer == shell::DialogAnswer::first);
}

}  // namespace tolvenmark::recovery
