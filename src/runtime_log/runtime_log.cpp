/*
 * Keeps a bounded in-memory list of events, appends each event as one JSON line to a file, and
 * reads back the previous run's file at start. open_runtime_log parses that file's newest events,
 * empties it and builds the RuntimeLog. record stamps each event with wall time and the time
 * elapsed since construction, stores it under the mutex and appends its line through write_line.
 * snapshot copies the current and previous events. Details builds an event's details as a JSON
 * object with sorted names; event_line and read_runtime_log are the two directions of the line
 * format.
 */
#include "src/runtime_log/runtime_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
#include "platform/shell/app.h"

namespace tolvenmark::runtime_log {

Details& Details::add(std::string name, bool value) {
  // A name added twice keeps its last value: add("a", true).add("a", false) writes {"a":false}.
  members_.insert_or_assign(std::move(name), Scalar(value));
  return *this;
}

Details& Details::add(std::string name, std::string_view value) {
  members_.insert_or_assign(std::move(name), Scalar(std::string(value)));
  return *this;
}

Details& Details::add(std::string name, std::nullptr_t) {
  members_.insert_or_assign(std::move(name), Scalar(nullptr));
  return *this;
}

Details& Details::add(std::string name, const std::optional<std::string>& value) {
  // An empty optional becomes a JSON null member rather than being left out.
  if (!value) return add(std::move(name), nullptr);
  return add(std::move(name), std::string_view(*value));
}

// Separate names keep the signed and unsigned alternatives apart, so to_json picks signed_number
// or unsigned_number by what was stored.
Details& Details::add_signed(std::string name, std::int64_t value) {
  members_.insert_or_assign(std::move(name), Scalar(value));
  return *this;
}

Details& Details::add_unsigned(std::string name, std::uint64_t value) {
  members_.insert_or_assign(std::move(name), Scalar(value));
  return *this;
}

std::string Details::to_json() const {
  // std::map orders std::string keys by byte, the order every details object is written in.
  json::Writer writer;
  writer.begin_object();
  for (const auto& [name, value] : members_) {
    writer.key(name);
    std::visit(
        [&](const auto& scalar) {
          using T = std::decay_t<decltype(scalar)>;
          // Dispatches on the variant's stored alternative; the final else is reached only for the
          // string alternative.
          if constexpr (std::is_same_v<T, std::nullptr_t>) writer.null();
          else if constexpr (std::is_same_v<T, bool>) writer.boolean(scalar);
          else if constexpr (std::is_same_v<T, std::uint64_t>) writer.unsigned_number(scalar);
          else if constexpr (std::is_same_v<T, std::int64_t>) writer.signed_number(scalar);
          else writer.string(scalar);
        },
        value);
  }
  writer.end_object();
  return writer.take();
}

namespace {

// Writes zero bytes to the path, creating the file when absent and truncating it otherwise.
bool empty_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A failing close counts as a failure as well, even though the open succeeded.
  return ::close(fd) == 0;
}

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links; a missing path or any non-regular entry yields nothing, so callers skip
  // the size check or the read.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // An interrupted write retries the same bytes; a short write drops only the bytes already
      // written and loops for the rest.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit, which is normal; only a bad stream counts as a failed read.
  if (in.bad()) return std::nullopt;
  return text;
}

struct LineRecord {
  std::uint64_t atUnixMs = 0;
  std::uint64_t elapsedMs = 0;
  std::string window;
  std::string event;
  json::Value details;
};

const json::Record<LineRecord>& line_record() {
  // Built once on first use; its member names match the ones event_line writes, so a written line
  // reads back.
  static const auto record = json::Record<LineRecord>("Event")
                                 .field("atUnixMs", &LineRecord::atUnixMs)
                                 .field("elapsedMs", &LineRecord::elapsedMs)
                                 .field("window", &LineRecord::window)
                                 .field("event", &LineRecord::event)
                                 .field("details", &LineRecord::details);
  return record;
}

std::string json_text(std::string_view text) {
  json::Writer writer;
  // The writer escapes the text as a JSON string literal, for example a quote inside becomes \".
  writer.string(text);
  return writer.take();
}


// The file's text when it is UTF-8. A kill while a line was being appended can cut the last line
// inside a character; the complete lines before it still count, and the cut line is skipped as
// any unreadable line is. Text that is ill-formed anywhere else yields nothing.
std::string_view readable_lines(std::string_view text) {
  if (tolvenmark::text::is_valid_utf8(text)) return text;
  // Example: "{..}\n{..}\n{.." cut inside a character is invalid as a whole; the prefix up to the
  // second feed holds both complete lines and is returned if it is valid.
  const auto last_feed = text.rfind('\n');
  if (last_feed == std::string_view::npos) return {};
  const auto complete = text.substr(0, last_feed + 1);
  return tolvenmark::text::is_valid_utf8(complete) ? complete : std::string_view{};
}

std::vector<Event> last_events(std::vector<Event> events) {
  if (events.size() > kRuntimeLogCapacity) {
    // Keeps the newest entries: with capacity N and N+2 events, the first two are erased.
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kRuntimeLogCapacity));
  }
  return events;
}

}  // namespace

std::vector<Event> read_runtime_log(std::string_view text) {
  std::vector<Event> events;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final line without a trailing feed is still read.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Lines ending in CRLF are accepted.
    if (line.ends_with('\r')) line.remove_suffix(1);

    auto read = json::read(line, line_record());
    // A line that fails to parse, or whose details is not an object, is skipped rather than ending
    // the read.
    if (!read || !read->details.is_object()) continue;
    // Details are re-written compact, so each event holds the same text that event_line would
    // write.
    events.push_back(Event{read->atUnixMs, read->elapsedMs, std::move(read->window), std::move(read->event),
                           json::write_compact(read->details)});
  }
  return events;
}

std::string event_line(const Event& event) {
  // Members in the file format's fixed order; the details are already compact JSON text.
  std::string line = "{\"atUnixMs\":" + std::to_string(event.at_unix_ms);
  line += ",\"elapsedMs\":" + std::to_string(event.elapsed_ms);
  line += ",\"window\":" + json_text(event.window);
  line += ",\"event\":" + json_text(event.event);
  line += ",\"details\":" + event.details + "}";
  return line;
}

RuntimeLog::RuntimeLog(std::optional<std::filesystem::path> file, std::vector<Event> previous, bool persisted,
                       const clock::Clock& clock)
    : clock_(clock),
      started_(clock.now_steady()),
      file_(std::move(file)),
      previous_(std::move(previous)),
      persisted_(file_ && persisted) {}

void RuntimeLog::record(std::string window, std::string event, std::string details_json) {
  // A steady-clock difference below zero is clamped to 0 when the entry is built.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now_steady() - started_).count();
  Event entry{
      .at_unix_ms = clock_.now_unix_ms(),
      .elapsed_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed),
      .window = std::move(window),
      .event = std::move(event),
      .details = std::move(details_json),
  };

  std::lock_guard lock(mutex_);
  // The entry is built before locking; pushing, trimming to capacity and writing all happen under
  // the mutex, so file lines keep the order of entries_.
  entries_.push_back(entry);
  if (entries_.size() > kRuntimeLogCapacity) entries_.pop_front();
  if (file_) write_line(entries_.back());
}

void RuntimeLog::write_line(const Event& event) {
  // A file grown past the restart threshold is emptied first, so the file starts over with this
  // line.
  if (auto size = regular_file_size(*file_); size && *size > kRuntimeLogRestartAbove) {
    if (!empty_file(*file_)) {
      // If emptying fails, this line is not written and the log is marked as not persisted.
      persisted_ = false;
      return;
    }
  }
  // Opened per line and closed again: other processes may read, rotate or delete the file meanwhile.
  int fd = ::open(file_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    persisted_ = false;
    return;
  }
  std::string line = event_line(event);
  line.push_back('\n');
  bool written = write_all(fd, line);
  bool closed = ::close(fd) == 0;
  // Reflects only the latest line: a later successful write sets it back to true.
  persisted_ = written && closed;
}

RuntimeLogSnapshot RuntimeLog::snapshot() const {
  // The lock makes the copy consistent with concurrent record calls.
  std::lock_guard lock(mutex_);
  return RuntimeLogSnapshot{
      .persisted = persisted_,
      .entries = std::vector<Event>(entries_.begin(), entries_.end()),
      .previous = previous_,
  };
}

std::shared_ptr<RuntimeLog> open_runtime_log(const Result<std::filesystem::path>& log_dir,
                                             const clock::Clock& clock) {
  std::error_code error;
  // The comma expression runs create_directories and then tests its error; either failure gives a
  // log that keeps events only in memory.
  if (!log_dir || (std::filesystem::create_directories(*log_dir, error), error)) {
    return std::make_shared<RuntimeLog>(std::nullopt, std::vector<Event>{}, false, clock);
  }

  auto path = *log_dir / kRuntimeLogFileName;
  std::vector<Event> previous;
  // A file that is larger than the read limit or is not regular is not read, and previous stays
  // empty.
  if (auto size = regular_file_size(path); size && *size <= kPreviousLogReadLimit) {
    auto text = read_whole(path);
    if (text) previous = last_events(read_runtime_log(readable_lines(*text)));
  }
  // The file is emptied whether or not the read succeeded; whether emptying worked decides the
  // log's initial persisted state.
  bool emptied = empty_file(path);
  return std::make_shared<RuntimeLog>(std::move(path), std::move(previous), emptied, clock);
}

void record_event(shell::App& app, std::string_view window, std::string_view event, const Details& details) {
  auto log = app.state<RuntimeLog>();
  // Without a managed RuntimeLog the event is dropped without any notice.
  if (!log) return;
  log->record(std::string(window), std::string(event), details.to_json());
}

}  // namespace tolvenmark::runtime_log
