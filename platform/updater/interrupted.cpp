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

// The installer's own undo, record by record from the journal's end: a file placed from the stage
// goes, a file moved away into the stage comes back, a directory made for the new release goes
// when it is empty. Each record is written before its rename, so a record whose rename never
// happened finds its file still where it was and does nothing.
void undo(const stdfs::path& prefix, const stdfs::path& stage, const std::vector<std::string>& journal) {
  for (auto record = journal.rbegin(); record != journal.rend(); ++record) {
    const auto space = record->find(' ');
    if (space == std::string::npos) continue;
    const std::string kind = record->substr(0, space);
    const stdfs::path file = record->substr(space + 1);
    if (!inside(file)) continue;
    std::error_code error;
    if (kind == "placed") {
      if (!present(stage / "new" / file)) remove_tree(prefix / file);
    } else if (kind == "moved") {
      if (!present(stage / "old" / file)) continue;
      remove_tree(prefix / file);
      stdfs::rename(stage / "old" / file, prefix / file, error);
    } else if (kind == "made") {
      stdfs::remove(prefix / file, error);  // only an empty directory goes
    }
  }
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
    if (journal.empty() || journal.back() != kCommittedRecord) {
      undo(prefix, stage, journal);
      undone.any = true;
    }
    remove_tree(stage);
  }
  return undone;
}

}  // namespace tolvenmark::updater
