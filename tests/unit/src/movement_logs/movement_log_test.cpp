// The client's checks of movement logs, and storing and pruning in a real directory.
#include "src/movement_logs/movement_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvenmark::movement_logs {
namespace {

// A valid log id: 36 characters of lower-case hex digits and hyphens.
const std::string kId = "0123abcd-0000-4000-8000-00000000abcd";

// `z` is pasted in as raw JSON text, so passing "\"0\"" turns the coordinate into a string.
std::string sample(std::string_view z = "0.5") {
  return R"({"grounded":true,"footY":1,"epoch":0,"position":{"x":1,"y":-2.5,"z":)" + std::string(z) + "}}";
}

// The samples are joined by commas inside one JSON array; a count of 0 gives "[]".
std::string samples(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + sample();
  return out + "]";
}

// Each field holds the raw JSON text of one member and `text()` only concatenates them, so a test
// can break a single member, or make it invalid JSON, and leave the rest valid.
struct Log {
  std::string id = "\"" + kId + "\"";
  std::string format = R"("tolvenmark-movement-log")";
  std::string schema = "1";
  std::string complete = "true";
  std::string context = R"({"map":"split"})";
  std::string marker = R"({"frame":3,"time":0.25})";
  // Qualified because the member named `samples` hides the function inside the class.
  std::string samples = movement_logs::samples(2);
  std::string text() const {
    return "{\"id\":" + id + ",\"format\":" + format + ",\"schemaVersion\":" + schema + ",\"complete\":" + complete +
           ",\"context\":" + context + ",\"marker\":" + marker + ",\"samples\":" + samples + "}";
  }
};

std::string log_with(const std::function<void(Log&)>& change) {
  Log log;
  change(log);
  return log.text();
}

// From these cases: only the length and the character set are checked, not where the hyphens go,
// so 36 hyphens pass, while an upper-case letter, a 'g', 35 or 37 characters fail.
TEST(MovementLogId, Rules) {
  EXPECT_TRUE(is_log_id(kId));
  EXPECT_TRUE(is_log_id(std::string(36, '-')));
  EXPECT_FALSE(is_log_id("0123ABCD-0000-4000-8000-00000000abcd"));
  EXPECT_FALSE(is_log_id(kId.substr(1)));
  EXPECT_FALSE(is_log_id(kId + "0"));
  EXPECT_FALSE(is_log_id("0123abcg-0000-4000-8000-00000000abcd"));
}

TEST(MovementLogCheck, EachPartOfTheDocumentHasItsText) {
  const std::string id = std::string(kLogIdInvalid), format = std::string(kLogFormatInvalid),
                    track = std::string(kLogSamplesInvalid);
  struct Case {
    std::string content;
    std::string expected;
  };
  // Text that does not parse gets the format text, but parsed JSON that is not a log, such as
  // "[]", fails on the id first.
  const std::vector<Case> cases = {
      {"not json", format},
      {"[]", id},
      {log_with([](Log& l) { l.id = "1"; }), id},
      {log_with([](Log& l) { l.id = "\"0123ABCD-0000-4000-8000-00000000abcd\""; }), id},
      {R"({"format":"tolvenmark-movement-log"})", id},
      // The id is tested before the header.
      {log_with([](Log& l) {
         // Both the id and the format are wrong, and the id text wins.
         l.id = "null";
         l.format = "1";
       }),
       id},
      {log_with([](Log& l) { l.format = R"("tolvenmark-movement")"; }), format},
      {log_with([](Log& l) { l.schema = "1.0"; }), format},
      {log_with([](Log& l) { l.schema = "2"; }), format},
      {log_with([](Log& l) { l.complete = "1"; }), format},
      {log_with([](Log& l) { l.context = "[]"; }), format},
      {log_with([](Log& l) { l.context = R"({"map":1})"; }), format},
      {log_with([](Log& l) { l.marker = R"({"frame":"3","time":0})"; }), format},
      {log_with([](Log& l) { l.marker = R"({"frame":3})"; }), format},
      {log_with([](Log& l) { l.marker = "5"; }), format},
      // The header is tested before the samples.
      {log_with([](Log& l) {
         l.marker = "5";
         l.samples = "[]";
       }),
       format},
      {log_with([](Log& l) { l.samples = "[]"; }), track},
      {log_with([](Log& l) { l.samples = "{}"; }), track},
      {log_with([](Log& l) { l.samples = samples(kMaxSamples + 1); }), track},
      {log_with([](Log& l) { l.samples = "[" + sample() + "," + sample("\"0\"") + "]"; }), track},
      {log_with([](Log& l) { l.samples = R"([{"grounded":1,"footY":1,"epoch":0,"position":{"x":1,"y":1,"z":1}}])"; }),
       track},
      {log_with([](Log& l) { l.samples = R"([{"grounded":true,"footY":1,"epoch":0,"position":[1,1,1]}])"; }), track},
  };
  for (const auto& c : cases) {
    // Cut to 160 characters so that a long sample list does not flood the output.
    SCOPED_TRACE(c.content.substr(0, 160));
    auto checked = check_movement_log(c.content);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.expected);
  }
}

TEST(MovementLogCheck, AcceptsTheBoundsAndExtraMembers) {
  for (const auto& content : {log_with([](Log& l) { l.samples = samples(kMaxSamples); }),
                              log_with([](Log& l) { l.samples = samples(1); l.complete = "false"; }),
                              log_with([](Log& l) { l.id = "\"" + std::string(36, '-') + "\""; }),
                              log_with([](Log& l) { l.context = R"({"map":"","extra":[1]})"; })}) {
    auto checked = check_movement_log(content);
    EXPECT_TRUE(checked) << checked.error();
  }
}

TEST(MovementLogCheck, TheSizeLimitIsInBytes) {
  // Pads the default log with spaces to exactly `length` bytes; `length` must not be below the
  // log's own size.
  auto padded = [](std::size_t length) {
    std::string text = log_with([](Log&) {});
    text.append(length - text.size(), ' ');  // trailing white space is still one JSON document
    return text;
  };
  EXPECT_TRUE(check_movement_log(padded(kMaxLogBytes)));
  // `kMaxLogBytes` bytes pass and one more byte fails, so the limit counts bytes, not samples or
  // characters.
  EXPECT_EQ(check_movement_log(padded(kMaxLogBytes + 1)).error(), kLogTooLarge);
}

class MovementLogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // A fresh random root for each test; `dir` two levels below it is left uncreated, so a write
    // has to make it.
    root =
        std::filesystem::temp_directory_path() / ("tm-movement-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(root);
    dir = root / "logs" / "movement";
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  static std::string id_of(int n) {
    std::string digits = std::to_string(n);
    // Zero-pads `n` into the last 12 characters of a fixed valid id, so 7 gives
    // "...-000000000007"; `n` may have at most 12 digits.
    return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
  }
  static std::string log_of(const std::string& id) {
    return log_with([&](Log& l) { l.id = "\"" + id + "\""; });
  }
  static std::string name_of(const std::string& id) { return "movement-" + id + ".json"; }

  // A stored log whose last-write time is `age` seconds in the past.
  void place(const std::string& name, int age, std::string_view text = "{}") {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name) << text;
    std::filesystem::last_write_time(dir / name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string read(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path root, dir;
  // One lock shared by every write in a test.
  MovementLogLock lock;
};

TEST_F(MovementLogStore, StoresTheReceivedTextUnchangedAndCreatesTheDirectory) {
  // Leading spaces and a newline must be stored byte for byte, and the file is named by the id
  // alone.
  const std::string text = "  " + log_of(kId) + "\n";
  auto stored = write_movement_log(dir, text, lock);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, dir / name_of(kId));
  EXPECT_EQ(read(*stored), text);
  EXPECT_EQ(names(), std::vector<std::string>{name_of(kId)});
}

TEST_F(MovementLogStore, ASavedIdReplacesItsFile) {
  // The old file under the same id ("old") is replaced, not kept beside the new one.
  place(name_of(kId), 100, "old");
  auto stored = write_movement_log(dir, log_of(kId), lock);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(read(*stored), log_of(kId));
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(MovementLogStore, KeepsTheNewestTwentyAndLeavesOtherNamesAlone) {
  // Ages 100 to 119 s make `id_of(19)` the oldest; once the new log makes 21, only that one goes.
  for (int i = 0; i < 20; ++i) place(name_of(id_of(i)), 100 + i);  // id_of(19) is the oldest
  // None of these names is movement-, a valid id, and .json, so they are neither counted nor
  // pruned although they are the oldest at 1000 s.
  const std::vector<std::string> others = {"movement-notanid.json", "movement-" + id_of(50) + ".tmp", "other.json",
                                           "movement-" + id_of(51).substr(1) + ".json"};
  for (const auto& name : others) place(name, 1000);

  auto stored = write_movement_log(dir, log_of(id_of(99)), lock);
  ASSERT_TRUE(stored) << stored.error();
  auto now = names();
  EXPECT_EQ(now.size(), 20u + others.size());
  EXPECT_EQ(std::count(now.begin(), now.end(), name_of(id_of(19))), 0);
  EXPECT_EQ(std::count(now.begin(), now.end(), name_of(id_of(99))), 1);
  for (const auto& name : others) EXPECT_EQ(std::count(now.begin(), now.end(), name), 1) << name;
}

TEST_F(MovementLogStore, ANewLogOlderThanTwentyOthersIsPrunedButItsPathIsTheAnswer) {
  // Twenty logs dated in the future make the new log the oldest, so it is pruned right away, yet
  // its path is still returned.
  for (int i = 0; i < 20; ++i) place(name_of(id_of(i)), -1000);  // in the future
  auto stored = write_movement_log(dir, log_of(kId), lock);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, dir / name_of(kId));
  EXPECT_FALSE(std::filesystem::exists(*stored));
  EXPECT_EQ(names().size(), 20u);
}

TEST_F(MovementLogStore, FileOperationsFailWithTheSystemsText) {
  std::ofstream(root / "plain") << "a file where a directory is expected";
  // A path running through a plain file fails with the system's `not_a_directory` message.
  auto stored = write_movement_log(root / "plain" / "movement", log_of(kId), lock);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), std::make_error_code(std::errc::not_a_directory).message());

  // A directory under the log's name cannot be deleted as a file.
  std::filesystem::create_directories(dir / name_of(kId) / "inside");
  auto blocked = write_movement_log(dir, log_of(kId), lock);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::make_error_code(std::errc::is_a_directory).message());
}

TEST_F(MovementLogStore, ASaveThatEndedAbnormallyUnderTheLockBreaksIt) {
  EXPECT_THROW(
      {
        MovementLogLock::Guard guard(lock);
        throw std::runtime_error("interrupted save");
      },
      std::runtime_error);
  // A guard ended by an exception marks the lock broken, and later writes answer `kLogBusy`
  // instead of saving.
  EXPECT_TRUE(lock.broken());
  auto stored = write_movement_log(dir, log_of(kId), lock);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kLogBusy);
  // The document is still checked first.
  EXPECT_EQ(write_movement_log(dir, "[]", lock).error(), kLogIdInvalid);
}

TEST_F(MovementLogStore, SavesSentTogetherAreAllStored) {
  std::vector<std::thread> threads;
  // Each result starts as a failure, so a thread that never stored its result shows as an error.
  std::vector<Result<std::filesystem::path>> results(8, fail("not run"));
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { results[i] = write_movement_log(dir, log_of(id_of(i)), lock); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_TRUE(result) << result.error();
  // Eight distinct ids stay below twenty, so none is pruned and every write must be on disk.
  EXPECT_EQ(names().size(), 8u);
}

}  // namespace
}  // namespace tolvenmark::movement_logs
