// Storing a checked movement log and pruning the directory to the newest logs, under the lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "platform/fs/io_hook.h"
#include "platform/fs/stale_files.h"
#include "src/movement_logs/movement_log.h"

namespace tolvenmark::movement_logs {

MovementLogLock& movement_log_lock() {
  static MovementLogLock lock;
  return lock;
}

namespace {

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes the whole text to `path`, created or truncated. Not flushed to disk: a log lost with a
// crash of the machine is acceptable, the wait for the disk on every save is not.
Result<void> write_whole(const std::filesystem::path& path, std::string_view content) {
  if (const int refused = fs::io_hook_verdict(fs::IoStep::create, path)) return fail(os_error_text(refused));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  fs::io_step_done(fs::IoStep::create, path);
  if (const int refused = content.empty() ? 0 : fs::io_hook_verdict(fs::IoStep::write, path)) {
    ::close(fd);
    return fail(os_error_text(refused));
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(os_error_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  if (!content.empty()) fs::io_step_done(fs::IoStep::write, path);
  return {};
}

bool is_stored_log_name(std::string_view name) {
  if (name.size() < kLogNamePrefix.size() + kLogNameSuffix.size()) return false;
  if (!name.starts_with(kLogNamePrefix) || !name.ends_with(kLogNameSuffix)) return false;
  return is_log_id(name.substr(kLogNamePrefix.size(), name.size() - kLogNamePrefix.size() - kLogNameSuffix.size()));
}

struct StoredLog {
  std::filesystem::path path;
  timespec modified{};
};

bool newer(const StoredLog& a, const StoredLog& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  return a.modified.tv_nsec > b.modified.tv_nsec;
}

Result<std::vector<StoredLog>> list_stored_logs(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return fail(error.message());
  std::vector<StoredLog> logs;
  for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
    if (error) break;
    const std::filesystem::path& path = entries->path();
    if (!is_stored_log_name(path.filename().native())) continue;
    // The entry itself, never what a link points to; one that vanished meanwhile is skipped.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) continue;
    logs.push_back({path, status.st_mtim});
  }
  return logs;
}

Result<std::filesystem::path> store_and_prune(const std::filesystem::path& directory, const std::string& id,
                                              std::string_view content) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail(error.message());

  const std::string stem = std::string(kLogNamePrefix) + id;
  const std::filesystem::path temp = directory / (stem + std::string(kLogTempSuffix));
  const std::filesystem::path target = directory / (stem + std::string(kLogNameSuffix));
  TM_TRY_VOID(write_whole(temp, content));

  // A log of the same id is replaced by the rename itself, so a failed move keeps the old log.
  if (const int refused = fs::io_hook_verdict(fs::IoStep::rename, temp)) return fail(os_error_text(refused));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  fs::io_step_done(fs::IoStep::rename, target);

  auto logs = TM_TRY(list_stored_logs(directory));
  // Stable: logs of equal times keep the listing's order.
  std::stable_sort(logs.begin(), logs.end(), newer);
  for (std::size_t i = kKeptLogs; i < logs.size(); ++i) {
    if (::unlink(logs[i].path.c_str()) != 0) return fail(os_error_text(errno));
  }
  return target;
}

}  // namespace

void remove_interrupted_log_writes(const std::filesystem::path& directory) {
  fs::remove_stale_files(directory, [](std::string_view name) {
    if (!name.starts_with(kLogNamePrefix) || !name.ends_with(kLogTempSuffix)) return false;
    if (name.size() < kLogNamePrefix.size() + kLogTempSuffix.size()) return false;
    return is_log_id(name.substr(kLogNamePrefix.size(), name.size() - kLogNamePrefix.size() - kLogTempSuffix.size()));
  });
}

Result<std::filesystem::path> write_movement_log(const std::filesystem::path& directory, std::string_view content,
                                                 MovementLogLock& lock) {
  auto id = TM_TRY(check_movement_log(content));
  MovementLogLock::Guard guard(lock);
  if (lock.broken()) return fail(std::string(kLogBusy));
  return store_and_prune(directory, id, content);
}

}  // namespace tolvenmark::movement_logs
