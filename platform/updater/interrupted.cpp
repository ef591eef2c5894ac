#include "platform/updater/interrupted.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace tolvenmark::updater {

namespace {

namespace stdfs = std::filesystem;

bool present(const stdfs::path& path) {
  std::error_code error;
  return stdfs::exists(stdfs::symlink_status(path, error));
}

// Whether the process the stage names still runs; a zombie has ended. A stage without a readable
// process id belongs to an installer killed before it wrote one.
bool installer_runs(const stdfs::path& stage) {
  std::ifstream in(stage / kInstallerPidName);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end_of_name = line.rfind(") ");
  return end_of_name == std::string::npos || line.compare(end_of_name + 2, 1, "Z") != 0;
}

// A journal record's path: relative, and with no part that leaves the installation.
bool inside(const stdfs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const auto& part : relative) {
    if (part == ".." || part == "." || part.empty()) return false;
  }
  return true;
}

void remove_tree(const stdfs::path& path) {
  std::error_code ignored;
  stdfs::remove_all(path, ignored);
}

bool move_back(const stdfs::path& from, const stdfs::path& to) {
  std::error_code error;
  stdfs::create_directories(to.parent_path(), error);
  stdfs::rename(from, to, error);
  return !error;
}

// The installer's own undo, record by record from the journal's end, done by renames only so that
// a step that fails loses nothing: a file placed from the stage goes back into the stage, a file
// moved away into the stage comes back, a directory made for the new release goes when it is
// empty. Each record is written before its rename, so a record whose rename never happened finds
// its file still where it was and does nothing. False when some file could not be moved back.
bool undo(const stdfs::path& prefix, const stdfs::path& stage, const std::vector<std::string>& journal) {
  bool whole = true;
  for (auto record = journal.rbegin(); record != journal.rend(); ++record) {
    const auto space = record->find(' ');
    if (space == std::string::npos) continue;
    const std::string kind = record->substr(0, space);
    const stdfs::path file = record->substr(space + 1);
    if (!inside(file)) continue;
    if (kind == "placed") {
      if (present(prefix / file) && !present(stage / "new" / file)) whole = move_back(prefix / file, stage / "new" / file) && whole;
    } else if (kind == "moved") {
      if (!present(stage / "old" / file)) continue;
      whole = !present(prefix / file) && move_back(stage / "old" / file, prefix / file) && whole;
    } else if (kind == "made") {
      std::error_code error;
      stdfs::remove(prefix / file, error);  // only an empty directory goes
    }
  }
  return whole;
}

std::vector<std::string> read_journal(const stdfs::path& file) {
  std::vector<std::string> records;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) records.push_back(line);
  return records;
}

}  // namespace

UndoneInstalls undo_interrupted_installs(const stdfs::path& prefix) {
  UndoneInstalls undone;
  std::error_code error;
  std::vector<stdfs::path> stages;
  for (const auto& entry : stdfs::directory_iterator(prefix, error)) {
    if (!entry.path().filename().string().starts_with(kStagePrefix)) continue;
    if (!stdfs::is_directory(stdfs::symlink_status(entry.path(), error))) continue;
    stages.push_back(entry.path());
  }
  for (const auto& stage : stages) {
    if (installer_runs(stage)) continue;
    const auto journal = read_journal(stage / kJournalName);
    if (!journal.empty() && journal.back() == kCommittedRecord) {
      remove_tree(stage);
      continue;
    }
    undone.any = true;
    // A stage that still holds files of the old release is kept, for the next start to try again.
    if (undo(prefix, stage, journal)) remove_tree(stage);
  }
  return undone;
}

}  // namespace tolvenmark::updater
