// The client's own event log: the last 160 events of this run, the events of the previous start read
// back from disk, and "startup.jsonl", one JSON line per event, so that a start that fails before
// any window is shown still leaves a trace.
//
//   app.manage(open_runtime_log(app.log_dir(), app.runtime().clock()));   // first step of setup
//   record_event(app, "main", "connection-started", Details().add("generation", generation));
//
// The log never fails towards its callers: a file that cannot be written only turns `persisted`
// false. Its lock is always the innermost one: callers may hold their own lock while recording.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.h"
#include "platform/clock/clock.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::runtime_log {

inline constexpr std::string_view kRuntimeLogFileName = "startup.jsonl";
inline constexpr std::size_t kRuntimeLogCapacity = 160;
// A previous file larger than this is not read back at all.
inline constexpr std::uint64_t kPreviousLogReadLimit = 196608;
// A file larger than this is emptied before the next line is written.
inline constexpr std::uint64_t kRuntimeLogRestartAbove = 196607;

inline constexpr std::string_view kNativeWindow = "native";

// One record of the log. `details` is the compact JSON text of an object, members in byte order.
struct Event {
  std::uint64_t at_unix_ms = 0;
  std::uint64_t elapsed_ms = 0;
  std::string window{};
  std::string event{};
  std::string details = "{}";
  friend bool operator==(const Event&, const Event&) = default;
};

// The details object of an event: flat members of scalar values, written with sorted names.
class Details {
 public:
  Details& add(std::string name, bool value);
  Details& add(std::string name, std::string_view value);
  Details& add(std::string name, const char* value) { return add(std::move(name), std::string_view(value)); }
  Details& add(std::string name, const std::string& value) { return add(std::move(name), std::string_view(value)); }
  Details& add(std::string name, std::nullptr_t);
  // A text, or null when absent.
  Details& add(std::string name, const std::optional<std::string>& value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Details& add(std::string name, T value) {
    if constexpr (std::is_signed_v<T>) {
      return add_signed(std::move(name), static_cast<std::int64_t>(value));
    } else {
      return add_unsigned(std::move(name), static_cast<std::uint64_t>(value));
    }
  }

  std::string to_json() const;

 private:
  Details& add_signed(std::string name, std::int64_t value);
  Details& add_unsigned(std::string name, std::uint64_t value);

  using Scalar = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, std::string>;
  std::map<std::string, Scalar> members_;
};

// What the diagnostics export takes, in one step under the log's lock.
struct RuntimeLogSnapshot {
  bool persisted = false;
  std::vector<Event> entries{};   // this run, oldest first
  std::vector<Event> previous{};  // the previous start, oldest first
};

class RuntimeLog {
 public:
  RuntimeLog(std::optional<std::filesystem::path> file, std::vector<Event> previous, bool persisted,
             const clock::Clock& clock);
  RuntimeLog(const RuntimeLog&) = delete;
  RuntimeLog& operator=(const RuntimeLog&) = delete;

  // Appends the event to the ring and, when there is a file, its line to the file.
  void record(std::string window, std::string event, std::string details_json);

  RuntimeLogSnapshot snapshot() const;
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  void write_line(const Event& event);  // under mutex_

  const clock::Clock& clock_;
  const clock::SteadyTime started_;
  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  std::deque<Event> entries_;
  std::vector<Event> previous_;
  bool persisted_ = false;
};

// Creates the log for the application log directory (or the failure to resolve it): creates the
// directory, reads back the previous file when it is small enough, then empties it. Never fails.
std::shared_ptr<RuntimeLog> open_runtime_log(const Result<std::filesystem::path>& log_dir,
                                             const clock::Clock& clock);

// Records one event in the application's log; dropped when no log is managed yet. Any thread.
void record_event(shell::App& app, std::string_view window, std::string_view event,
                  const Details& details = {});

// The events a log file's text holds, in file order; lines that do not read as an event whose
// details are an object are skipped.
std::vector<Event> read_runtime_log(std::string_view text);

// The event as one line of the file, without the line feed.
std::string event_line(const Event& event);

}  // namespace tolvenmark::runtime_log
