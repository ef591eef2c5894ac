// The runtime log: the file format byte for byte, reading back the previous start, and the file's
// size limit and failures, with real files in a temporary directory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/clock/clock.h"
#include "src/runtime_log/event_value.h"
#include "src/runtime_log/runtime_log.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::runtime_log {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string because the failed stream
// yields no characters.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates and writes the exact bytes, with no newline translation.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Builds a line in the writer's member order with n as both times and in the event name "e<n>", so
// read tests can tell which lines were kept by elapsed_ms.
std::string line_of(std::uint64_t n, std::string_view details = "{}") {
  std::string line = "{\"atUnixMs\":";
  line += std::to_string(n);
  line += ",\"elapsedMs\":";
  line += std::to_string(n);
  line += ",\"window\":\"native\",\"event\":\"e";
  line += std::to_string(n);
  line += "\",\"details\":";
  line += details;
  line += "}";
  return line;
}

// The directory name includes the process id and the test name, and it is cleared first so files
// from an earlier run cannot be read back as the previous start.
class RuntimeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("runtime-log-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "logs");
    clock.set_unix_ms(1'700'000'000'123);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path file() const { return dir / "logs" / "startup.jsonl"; }
  std::shared_ptr<RuntimeLog> open() { return open_runtime_log(dir / "logs", clock); }

  fs::path dir;
  clock::ManualClock clock;
};

TEST_F(RuntimeLogTest, WritesEachEventAsOneCompactLineWithSortedDetails) {
  auto log = open();
  // 2999 µs after opening reads back as elapsedMs 2 and atUnixMs 1700000000123 + 2 =
  // 1700000000125, so both are truncated, not rounded.
  clock.advance(std::chrono::microseconds(2'999));  // elapsed and wall time are truncated
  log->record(std::string(windows::kMainWindow), "ready-checked",
              Details().add("timeValid", true).add("phase", "ready").add("generation", std::uint64_t{2})
                  .add("addressMatches", false).to_json());
  log->record("native", "startup",
              Details().add("webviewVersion", std::optional<std::string>{}).add("delta", -5)
                  .add("text", "a\"b\\c/d\b\f\n\r\t\x01\x1f 训练").to_json());

  // Details are written with keys sorted whatever the order of add, an empty optional as null,
  // control characters escaped and '/' and non-ASCII text left as they are.
  EXPECT_EQ(read_file(file()),
            "{\"atUnixMs\":1700000000125,\"elapsedMs\":2,\"window\":\"main\",\"event\":\"ready-checked\","
            "\"details\":{\"addressMatches\":false,\"generation\":2,\"phase\":\"ready\",\"timeValid\":true}}\n"
            "{\"atUnixMs\":1700000000125,\"elapsedMs\":2,\"window\":\"native\",\"event\":\"startup\","
            "\"details\":{\"delta\":-5,\"text\":\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f 训练\","
            "\"webviewVersion\":null}}\n");
  auto snapshot = log->snapshot();
  EXPECT_TRUE(snapshot.persisted);
  ASSERT_EQ(snapshot.entries.size(), 2u);
  // The ring keeps details as the same sorted JSON text that went to the file.
  EXPECT_EQ(snapshot.entries[0].details, R"({"addressMatches":false,"generation":2,"phase":"ready","timeValid":true})");
}

// event_line and read_runtime_log round-trip an event; log_event_to_value writes its keys sorted,
// unlike the fixed member order of a file line.
TEST_F(RuntimeLogTest, AnEventReadsBackAsTheSameEventAndValue) {
  Event event{7, 3, std::string(windows::kMainWindow), "page-load", R"({"destination":"site","finished":true})"};
  EXPECT_EQ(read_runtime_log(event_line(event) + "\n"), std::vector<Event>{event});
  EXPECT_EQ(json::write_compact(log_event_to_value(event)),
            R"({"atUnixMs":7,"details":{"destination":"site","finished":true},"elapsedMs":3,)"
            R"("event":"page-load","window":"main"})");
}

// A line is kept only as a complete object whose details are an object: members may come in any
// order and unknown ones are ignored, but the array form, a repeated or missing member, a negative
// time or one above 18446744073709551615 drops the line.
TEST(ReadRuntimeLog, KeepsTheLinesThatReadAsEventsInFileOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> kept;
  };
  const std::vector<Case> cases{
      {"empty text", "", {}},
      {"a last line without a line feed counts", line_of(1) + "\n" + line_of(2), {1, 2}},
      {"CRLF lines read like LF lines", line_of(1) + "\r\n" + line_of(2) + "\r\n", {1, 2}},
      {"blank line skipped", line_of(1) + "\n\n" + line_of(2) + "\n", {1, 2}},
      {"truncated last line skipped", line_of(1) + "\n" + line_of(2).substr(0, 30), {1}},
      {"details an array or a number", line_of(1, "[1]") + "\n" + line_of(2, "3") + "\n" + line_of(3) + "\n", {3}},
      {"details nested objects", line_of(1, R"({"a":{"b":[1,-2]}})") + "\n", {1}},
      {"whitespace around the JSON", "  " + line_of(1) + " \t\n", {1}},
      {"members in any order, unknown members ignored",
       R"({"details":{},"event":"e1","x":1,"window":"w","elapsedMs":1,"atUnixMs":1})",
       {1}},
      {"the array form", R"([1,1,"native","e1",{}])", {1}},
      {"a repeated member", R"({"atUnixMs":1,"atUnixMs":1,"elapsedMs":1,"window":"w","event":"e1","details":{}})", {}},
      {"a missing member", R"({"atUnixMs":1,"elapsedMs":1,"window":"w","details":{}})", {}},
      {"a negative time", R"({"atUnixMs":-1,"elapsedMs":1,"window":"w","event":"e1","details":{}})", {}},
      {"a time past 64 bits",
       R"({"atUnixMs":18446744073709551616,"elapsedMs":1,"window":"w","event":"e1","details":{}})",
       {}},
      {"the largest 64-bit time",
       R"({"atUnixMs":18446744073709551615,"elapsedMs":1,"window":"w","event":"e1","details":{}})",
       {1}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> kept;
    // elapsed_ms is the n given to line_of, so the kept list names the lines that survived.
    for (const auto& event : read_runtime_log(c.text)) kept.push_back(event.elapsed_ms);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// A previous file of 196608 bytes is read back and one of 196609 yields nothing, but in both cases
// the file is truncated to zero and the log still counts as persisted.
TEST_F(RuntimeLogTest, ThePreviousFileIsReadBackUpTo196608BytesAndAlwaysEmptied) {
  struct Case {
    std::size_t size;
    bool read_back;
  };
  for (auto c : {Case{196608, true}, Case{196609, false}}) {
    std::string content = line_of(1) + "\n";
    // The padding is spaces plus a final line feed, making a blank line that is skipped, so
    // exactly one event can come back; its length is c.size minus the line, its line feed and the
    // last line feed.
    content += std::string(c.size - content.size() - 1, ' ') + "\n";  // padding of one blank line
    ASSERT_EQ(content.size(), c.size);
    write_file(file(), content);

    auto log = open();
    EXPECT_EQ(log->snapshot().previous.size(), c.read_back ? 1u : 0u) << c.size;
    EXPECT_TRUE(log->snapshot().persisted);
    EXPECT_EQ(fs::file_size(file()), 0u) << c.size;
  }
}

// Of 300 lines, only the last 160 come back, in order: 300 − 160 + 1 = 141 through 300.
TEST_F(RuntimeLogTest, ThreeHundredPreviousLinesYieldTheLast160InOrder) {
  std::string content;
  for (std::uint64_t n = 1; n <= 300; ++n) content += line_of(n) + "\n";
  write_file(file(), content);

  auto previous = open()->snapshot().previous;
  ASSERT_EQ(previous.size(), 160u);
  EXPECT_EQ(previous.front().elapsed_ms, 141u);
  EXPECT_EQ(previous.back().elapsed_ms, 300u);
}

// One invalid UTF-8 sequence discards the whole previous file, even its valid first line.
TEST_F(RuntimeLogTest, APreviousFileThatIsNotUtf8YieldsNothingAndIsEmptied) {
  write_file(file(), line_of(1) + "\n" + line_of(2, "{\"t\":\"\xC3\x28\"}") + "\n");
  auto log = open();
  EXPECT_TRUE(log->snapshot().previous.empty());
  EXPECT_EQ(fs::file_size(file()), 0u);
}

// A kill while a line is being appended cuts the file anywhere, also inside a character.
TEST_F(RuntimeLogTest, ALastLineCutAnywhereIsSkippedAndTheCompleteLinesKept) {
  // Multibyte map names put some cuts inside a character; unlike the invalid UTF-8 file above, a
  // cut last line still leaves the two complete lines read back.
  const std::string complete = line_of(1, "{\"map\":\"沙漠\"}") + "\n" + line_of(2, "{\"map\":\"港口\"}") + "\n";
  const std::string last = line_of(3, "{\"map\":\"小镇\"}");
  for (std::size_t cut = 0; cut < last.size(); ++cut) {
    write_file(file(), complete + last.substr(0, cut));
    auto previous = open()->snapshot().previous;
    ASSERT_EQ(previous.size(), 2u) << "cut after " << cut << " bytes";
    EXPECT_EQ(previous[1].details, "{\"map\":\"港口\"}");
  }
}

// After 161 records the ring holds e2 to e161, having dropped e1, while the file still holds all
// 161 lines.
TEST_F(RuntimeLogTest, TheRingHoldsTheLast160EventsWhileTheFileKeepsEveryLine) {
  auto log = open();
  for (int n = 1; n <= 161; ++n) {
    std::string name = "e";
    name += std::to_string(n);
    log->record("native", name, "{}");
  }
  auto entries = log->snapshot().entries;
  ASSERT_EQ(entries.size(), 160u);
  EXPECT_EQ(entries.front().event, "e2");
  EXPECT_EQ(entries.back().event, "e161");
  EXPECT_EQ(read_runtime_log(read_file(file())).size(), 161u);
}

// At 196607 bytes the new line is appended; at 196608 the file is emptied first, so only the new
// line remains and the content starts with '{'.
TEST_F(RuntimeLogTest, AFileGrownPast196607BytesIsEmptiedBeforeTheNextLine) {
  struct Case {
    std::size_t size;
    bool emptied;
  };
  for (auto c : {Case{196607, false}, Case{196608, true}}) {
    auto log = open();
    write_file(file(), std::string(c.size, 'x'));
    log->record(std::string(windows::kMainWindow), "window-created", "{}");
    auto content = read_file(file());
    if (c.emptied) {
      EXPECT_EQ(read_runtime_log(content).size(), 1u) << c.size;
      EXPECT_EQ(content.front(), '{') << c.size;
    } else {
      // The appended case grows by exactly one event line and its line feed.
      EXPECT_EQ(content.size(), c.size + event_line(log->snapshot().entries.back()).size() + 1) << c.size;
    }
    EXPECT_TRUE(log->snapshot().persisted);
  }
}

// Removing the file mid-run loses the first line; the next record creates the file again with only
// "second".
TEST_F(RuntimeLogTest, AFileDeletedDuringTheRunIsCreatedAgain) {
  auto log = open();
  log->record("native", "first", "{}");
  fs::remove(file());
  log->record("native", "second", "{}");
  auto events = read_runtime_log(read_file(file()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "second");
  EXPECT_TRUE(log->snapshot().persisted);
}

// A directory in the file's place makes the append fail: persisted turns false while the ring
// still gets the event, and it turns true again after the next write succeeds.
TEST_F(RuntimeLogTest, AFailedWriteTurnsPersistedFalseUntilTheNextGoodOne) {
  auto log = open();
  log->record("native", "first", "{}");
  fs::remove(file());
  fs::create_directory(file());  // a directory where the file belongs cannot be opened for appending
  log->record("native", "second", "{}");
  EXPECT_FALSE(log->snapshot().persisted);
  EXPECT_EQ(log->snapshot().entries.size(), 2u);

  fs::remove(file());
  log->record("native", "third", "{}");
  EXPECT_TRUE(log->snapshot().persisted);
}

// A path below a plain file and a failed directory result both leave no file and persisted false,
// yet the record still reaches the ring.
TEST_F(RuntimeLogTest, WithoutALogDirectoryEventsStillReachTheRing) {
  write_file(dir / "plain", "");
  for (const Result<fs::path>& where :
       {Result<fs::path>(dir / "plain" / "logs"), Result<fs::path>(fail("no directory"))}) {
    auto log = open_runtime_log(where, clock);
    log->record("native", "startup", "{}");
    auto snapshot = log->snapshot();
    EXPECT_FALSE(log->file());
    EXPECT_FALSE(snapshot.persisted);
    EXPECT_EQ(snapshot.entries.size(), 1u);
  }
}

// The missing parents a and b are created along with the logs directory.
TEST_F(RuntimeLogTest, ALogDirectoryIsCreatedWithItsParents) {
  auto log = open_runtime_log(dir / "a" / "b" / "logs", clock);
  EXPECT_TRUE(log->snapshot().persisted);
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "logs" / "startup.jsonl"));
}

}  // namespace
}  // namespace tolvenmark::runtime_log
