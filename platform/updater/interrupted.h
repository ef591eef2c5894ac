// An installer that was killed while it replaced the installation (SIGKILL, the out-of-memory
// killer, a crash of the session) leaves a mix of the old release's files and the new one's, and
// its stage beside them: the journal of the renames it made, the new release's files it had not
// placed yet and the old ones it had moved away. The next start of the client, whichever of the two
// releases it is, undoes that journal as the installer itself would have done on a failure.
//
//   if (undo_interrupted_installs(prefix).any) { /* tell the user; restart when the client was replaced */ }
#pragma once

#include <filesystem>
#include <string_view>

namespace tolvenmark::updater {

// The name the installer gives its stage inside the prefix: this, then six characters.
inline constexpr std::string_view kStagePrefix = ".tolvenmark-install.";
// The stage's files: the journal, the installer's process id, and what the journal's renames move.
inline constexpr std::string_view kJournalName = "journal";
inline constexpr std::string_view kInstallerPidName = "pid";
// The journal's last record once the installer has placed everything: the stage only remains to
// be removed.
inline constexpr std::string_view kCommittedRecord = "committed";

struct UndoneInstalls {
  bool any = false;  // a stage was found whose installer had ended without finishing
};

// Undoes and removes every stage in `prefix` whose installer no longer runs. A stage of a running
// installer is left alone, and so is a journal record that names a path outside the installation.
// A committed stage is only removed. A stage from which some file could not be moved back is kept
// with what it still holds, so that nothing of either release is lost and the next start tries again.
UndoneInstalls undo_interrupted_installs(const std::filesystem::path& prefix);

}  // namespace tolvenmark::updater
