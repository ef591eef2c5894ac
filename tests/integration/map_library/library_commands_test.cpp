// list_map_library and repair_map_library through the simulated shell's IPC road: the caller
// check, the answers, the journal of a repair, and how repairs, listings and preservations of the
// shipped maps meet.
#include <fmt/format.h>

#include "platform/runtime/runtime.h"
#include "src/map_assets/library/preserve.h"
#include "src/windows/window_labels.h"
#include "tests/integration/map_library/library_sim.h"

namespace tolvenmark::map_assets {
namespace {

using InvokeOutcome = shell::sim::InvokeOutcome;

// Drives list_map_library and repair_map_library from LibraryHarness windows over a catalog of
// three assets, two under the slug "ascent" and one under "breeze". Each test places copies in the
// shipped, installed and cache directories or queues loopback replies, invokes a command and pumps
// until it settles. It then checks the answer JSON, the files on disk, the host's requests and the
// journal entries whose ids start with kRepairJournalPrefix. After each refusal or failure the
// library lock and the repair gate are checked to show they were given back.
struct LibraryCommands : testing::LibraryHarness {
  Asset first = asset_of(40'000, "ascent", "ascent-visual.glb");
  Asset second = asset_of(30'000, "ascent", "ascent-collision.glb");
  Asset other = asset_of(20'000, "breeze", "breeze-visual.glb");

  void SetUp() override {
    LibraryHarness::SetUp();
    use_catalog({first, second, other});
  }
  Bytes content_of(const Asset& asset) const { return testing::pattern_content(asset.byteLength); }
  // Flips one bit (0x20) of byte 100, so the length stays right and only the content check can
  // catch it; every asset here is far longer than 101 bytes.
  Bytes damaged(const Asset& asset) const {
    Bytes bytes = content_of(asset);
    bytes[100] ^= 0x20;
    return bytes;
  }
  bool good_copy(const std::filesystem::path& directory, const Asset& asset) const {
    return verify_cached_asset(object_path(directory, asset), asset).has_value();
  }
  // Keeps only repair entries, in journal order, so the tests can index them in the catalog's
  // order of assets.
  std::vector<JournalEntry> repair_entries() const {
    std::vector<JournalEntry> found;
    for (auto& entry : assets->journal.copy_journal_entries())
      if (entry.request_id.starts_with(kRepairJournalPrefix)) found.push_back(std::move(entry));
    return found;
  }
};

TEST_F(LibraryCommands, TheListingAnswersOnlyTheLibraryWindowOnItsPage) {
  store(assets->dirs.shipped, first, content_of(first));
  auto listed = invoke(windows::kLibraryWindow, std::string(kListCommand));
  ASSERT_TRUE(settled(listed));
  ASSERT_EQ(listed->state, InvokeOutcome::State::resolved_json) << listed->json;
  // The answer must equal a fresh scan's summary; the ascent row adds both sizes, 40000 + 30000 =
  // 70000, and since only first is shipped, present is 1 and storedBytes is 40000.
  EXPECT_EQ(listed->json, library_summary_json(scan_map_library(*assets)));
  EXPECT_NE(listed->json.find(R"({"slug":"ascent","assets":2,"present":1,"bytes":70000,"storedBytes":40000})"),
            std::string::npos)
      << listed->json;

  open_window("help", "tolvenmark://localhost/library.html");  // the right page in another window
  sim->pump();
  auto from_help = invoke("help", std::string(kListCommand));
  sim->page_navigates(windows::kLibraryWindow, "tolvenmark://localhost/index.html");
  sim->pump();
  auto led_away = invoke(windows::kLibraryWindow, std::string(kListCommand));
  auto repair_led_away = repair("ascent");
  // The check covers both window and page: the right page in another window, the library window
  // after it navigates away, and a repair sent from there all get the same refusal.
  for (const auto& outcome : {from_help, led_away, repair_led_away}) {
    ASSERT_TRUE(settled(outcome));
    EXPECT_EQ(outcome->state, InvokeOutcome::State::rejected);
    EXPECT_EQ(outcome->json, rejected_with(kLibraryWindowOnly));
  }
}

TEST_F(LibraryCommands, ARepairWithoutASlugIsAnArgumentError) {
  // A number where a string is expected is refused before the lock is taken, so the lock is still
  // free afterwards.
  auto outcome = invoke(windows::kLibraryWindow, std::string(kRepairCommand), R"({"slug":7})");
  ASSERT_TRUE(settled(outcome));
  EXPECT_EQ(outcome->state, InvokeOutcome::State::rejected);
  EXPECT_NE(outcome->json.find("slug"), std::string::npos) << outcome->json;
  EXPECT_FALSE(assets->library_lock.locked());
}

TEST_F(LibraryCommands, AllCopiesValidMeansNothingIsWritten) {
  for (const auto* asset : {&first, &second}) {
    store(assets->dirs.cache, *asset, content_of(*asset));
    store(assets->dirs.installed, *asset, content_of(*asset));
  }
  // Both valid cache copies mean no rewrite and no request to the host, yet the journal still gets
  // one complete entry per asset, named "repair-" plus its sha256.
  EXPECT_EQ(answer(repair("ascent")), R"({"checked":2,"repaired":0})");
  EXPECT_TRUE(server->requests().empty());
  const auto entries = repair_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].request_id, "repair-" + first.sha256);
  EXPECT_EQ(entries[1].request_id, "repair-" + second.sha256);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.source, "cache");
    EXPECT_EQ(entry.phase, "complete");
    EXPECT_EQ(entry.received, entry.total);
  }
}

TEST_F(LibraryCommands, RepairsTakeTheFirstGoodCopyAndRewriteTheDamagedOnes) {
  // first: the cache copy is damaged, the preserved one valid.
  store(assets->dirs.cache, first, damaged(first));
  store(assets->dirs.installed, first, content_of(first));
  // second: only the shipped copy; the cache stays without one, the preserved copy is made.
  store(assets->dirs.shipped, second, content_of(second));
  // Both count: first's damaged cache copy is rewritten from the installed one, and second's
  // installed copy is made from the shipped one (source "bundled"), leaving its cache empty.
  EXPECT_EQ(answer(repair("ascent")), R"({"checked":2,"repaired":2})");
  EXPECT_TRUE(good_copy(assets->dirs.cache, first));
  EXPECT_FALSE(std::filesystem::exists(object_path(assets->dirs.cache, second)));
  EXPECT_TRUE(good_copy(assets->dirs.installed, second));
  EXPECT_TRUE(server->requests().empty());
  const auto entries = repair_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "installed");
  EXPECT_EQ(entries[1].source, "bundled");
}

TEST_F(LibraryCommands, WithoutALocalCopyTheRepairDownloadsIntoTheCache) {
  // first: damaged cache copy, damaged preserved copy, nothing shipped: the download replaces the
  // cache copy itself (not counted) and the restore rewrites the preserved one.
  store(assets->dirs.cache, first, damaged(first));
  store(assets->dirs.installed, first, damaged(first));
  serve_ok(first);
  // second: nothing anywhere; after the download no preserved copy is made.
  serve_ok(second);
  // Only one counts: the download's write into the cache is not a repair, so first's rewritten
  // installed copy counts and second, ending with only a downloaded cache copy, adds nothing.
  EXPECT_EQ(answer(repair("ascent")), R"({"checked":2,"repaired":1})");
  EXPECT_TRUE(good_copy(assets->dirs.cache, first));
  EXPECT_TRUE(good_copy(assets->dirs.installed, first));
  EXPECT_TRUE(good_copy(assets->dirs.cache, second));
  EXPECT_FALSE(std::filesystem::exists(object_path(assets->dirs.installed, second)));
  const auto entries = repair_entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.source, "download");
    EXPECT_EQ(entry.phase, "complete");
  }
}

TEST_F(LibraryCommands, AFailedFetchRejectsAndKeepsWhatWasRepairedBefore) {
  struct Case {
    const char* name;
    std::vector<test::Reply> replies;
    std::string_view text;
    std::string phase;
  };
  // wrong_byte_at is set to 10 on a full-length pattern body; this case expects the mismatch text
  // and a journal phase of "size".
  test::Reply wrong_byte = test::Reply::ok(test::Body::pattern(second.byteLength));
  wrong_byte.wrong_byte_at = 10;
  const Case cases[] = {
      {"offline", {test::Reply::with_status(404)}, kRepairDownloadIncomplete, "http"},
      {"bad content", {wrong_byte}, kRepairDownloadMismatch, "size"},
  };
  // Each case re-damages first's cache copy, so its repair runs again before second's fetch fails;
  // the rejection must not undo it, and the last journal entry names second with the case's phase.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(assets->dirs.cache, first, damaged(first));
    store(assets->dirs.installed, first, content_of(first));
    serve(second, c.replies);
    auto outcome = repair("ascent");
    ASSERT_TRUE(settled(outcome));
    EXPECT_EQ(outcome->state, InvokeOutcome::State::rejected);
    EXPECT_EQ(outcome->json, rejected_with(c.text));
    EXPECT_TRUE(good_copy(assets->dirs.cache, first)) << "the first file's repair stays";
    const auto entries = repair_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().request_id, "repair-" + second.sha256);
    EXPECT_EQ(entries.back().phase, c.phase);
    EXPECT_FALSE(assets->library_lock.locked());
    EXPECT_EQ(assets->repair_gate.available(), 1u);
  }
}

TEST_F(LibraryCommands, ASlugWithoutEntriesIsRefused) {
  // An unknown slug, an empty one and one with a trailing slash match no catalog entry, so the
  // lookup is exact.
  for (std::string_view slug : {"split", "", "ascent/"}) {
    auto outcome = repair(slug);
    ASSERT_TRUE(settled(outcome));
    EXPECT_EQ(outcome->json, rejected_with(kRepairUnknownMap)) << slug;
  }
  EXPECT_EQ(assets->repair_gate.available(), 1u);
}

// A preservation of the shipped maps holds the library lock: a repair waits for it and keeps the
// gate while it waits, so a second repair is refused at once; the listing does not wait at all.
TEST_F(LibraryCommands, ARepairWaitsForThePreservationAndHoldsTheGateMeanwhile) {
  store(assets->dirs.cache, other, content_of(other));
  auto preservation = assets->library_lock.try_lock();
  ASSERT_TRUE(preservation);

  auto waiting = repair("breeze");
  // Waiting until the repair is queued on the lock makes sure it already holds the gate when the
  // next clicks arrive.
  ASSERT_TRUE(sim->pump_until([&] { return assets->library_lock.waiting() == 1; }));
  auto second_click = repair("ascent");
  // The gate is checked before the slug is looked up, so even an unknown slug gets the busy text.
  auto unknown_while_busy = repair("split");
  auto listed = invoke(windows::kLibraryWindow, std::string(kListCommand));
  ASSERT_TRUE(settled(second_click) && settled(unknown_while_busy) && settled(listed));
  EXPECT_EQ(second_click->json, rejected_with(kRepairBusy));
  EXPECT_EQ(unknown_while_busy->json, rejected_with(kRepairBusy)) << "the busy text wins";
  EXPECT_EQ(listed->state, InvokeOutcome::State::resolved_json);
  EXPECT_EQ(waiting->state, InvokeOutcome::State::pending);

  preservation->unlock();
  // Once unlocked, the waiting repair runs; breeze's cache copy is valid, so one is checked and
  // none repaired.
  EXPECT_EQ(answer(waiting), R"({"checked":1,"repaired":0})");
}

TEST_F(LibraryCommands, APreservationWaitsForARunningRepair) {
  serve_ok(other);
  // The repair's download stops at its first write, inside the library lock.
  testing::HeldWrites disk;
  // breeze has no local copy, so the repair downloads it, and its first write blocks in disk while
  // the library lock is held.
  auto repairing = repair("breeze");
  ASSERT_TRUE(sim->pump_until([&] { return disk.held() == 1; }, test::kPatience)) << "the repair never wrote";

  // Started only after the write is held, so the preservation has to queue on the library lock
  // behind the repair.
  auto preserving = runtime->spawn(preserve_shipped_maps(assets));
  EXPECT_TRUE(sim->pump_until([&] { return assets->library_lock.waiting() == 1; }, test::kPatience))
      << "the preservation did not wait for the repair";
  EXPECT_FALSE(preserving.finished());

  disk.release();
  EXPECT_EQ(answer(repairing), R"({"checked":1,"repaired":0})");
  auto preserved = preserving.wait();
  ASSERT_TRUE(preserved);
  EXPECT_TRUE(*preserved) << preserved->error();  // no shipped maps: nothing to do
}

}  // namespace
}  // namespace tolvenmark::map_assets
