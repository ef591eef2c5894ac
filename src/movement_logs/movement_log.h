// Movement logs: the trainer page hands over a recording of the player's movement as JSON text;
// the client checks the parts it relies on, stores the text unchanged as "movement-" + id + ".json"
// in the directory "movement" of the application log directory, and keeps the newest 20 there.
//
// The command table decodes `content` (decode_movement_log_args) and runs save_movement_log_command
// as a task whose result is the call's one answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "platform/shell/command.h"

namespace tolvenmark::shell {
class App;
class WebviewWindow;
}  // namespace tolvenmark::shell

namespace tolvenmark::movement_logs {

inline constexpr std::string_view kMovementLogCommand = "save_movement_log";
inline constexpr std::string_view kMovementDirName = "movement";
inline constexpr std::string_view kLogFormat = "tolvenmark-movement-log";
inline constexpr std::string_view kLogNamePrefix = "movement-";
inline constexpr std::string_view kLogNameSuffix = ".json";
inline constexpr std::string_view kLogTempSuffix = ".tmp";

inline constexpr std::size_t kMaxLogBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxSamples = 8000;
inline constexpr std::size_t kKeptLogs = 20;
inline constexpr std::size_t kLogIdLength = 36;

// Rejection texts.
inline constexpr std::string_view kNotTrainerPage = "此操作只用于训练器窗口";
inline constexpr std::string_view kLogTooLarge = "日志过大";
inline constexpr std::string_view kLogFormatInvalid = "日志格式无效";
inline constexpr std::string_view kLogIdInvalid = "日志编号无效";
inline constexpr std::string_view kLogSamplesInvalid = "日志轨迹无效";
inline constexpr std::string_view kLogBusy = "日志忙碌";

// Exactly 36 characters, each a digit, a lower-case "a" to "f" or "-" (hyphens anywhere).
bool is_log_id(std::string_view text);

// The checks of the document that need no lock (size, JSON, id, header, samples); answers the id.
Result<std::string> check_movement_log(std::string_view content);

// Serialises the writing and pruning of all saves. A save that ends abnormally (an exception)
// while holding it breaks it for the rest of the run: its files may be half replaced or pruned.
class MovementLogLock {
 public:
  class Guard {
   public:
    explicit Guard(MovementLogLock& lock) : lock_(lock), hold_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) lock_.broken_.store(true);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    MovementLogLock& lock_;
    std::unique_lock<std::mutex> hold_;
    int exceptions_;
  };

  bool broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

// The lock of the whole process.
MovementLogLock& movement_log_lock();

// Removes the temporary files that a kill left while a log was being stored in `directory`.
void remove_interrupted_log_writes(const std::filesystem::path& directory);

// The blocking body: checks `content`, then under the lock stores it in `directory` and prunes to
// the newest kKeptLogs. Answers the stored file's full path, or a rejection text (the operating
// system's own text for a failed file operation).
Result<std::filesystem::path> write_movement_log(const std::filesystem::path& directory, std::string_view content,
                                                 MovementLogLock& lock = movement_log_lock());

// The command body: checks that the caller (`main`, the only window the command table admits) still
// shows the trainer site, then runs
// write_movement_log on the blocking pool for the application log directory's "movement".
rt::Task<Result<std::filesystem::path>> save_movement_log(shell::App& app,
                                                          std::shared_ptr<shell::WebviewWindow> caller,
                                                          std::string content);

// The command's argument: `content` (a missing or non-text argument rejects the call with the
// shell's argument error).
Result<std::string> decode_movement_log_args(const shell::CommandArgs& args);
// The handler: the stored file's path as text, or the rejection text.
rt::Task<shell::CommandResult> save_movement_log_command(shell::App& app, shell::CommandCaller caller,
                                                         std::string content);

}  // namespace tolvenmark::movement_logs
