// The load journal: a ring of 24, newest-first updates, elapsed time on an injected clock.
#include <gtest/gtest.h>

#include "src/map_assets/journal.h"

namespace tolvenmark::map_assets {
namespace {

using namespace std::chrono_literals;

// Every record shares a digest of 'e's and the file name f.glb. Only the slug and length vary, so
// the journal's map and total show which record went in.
Asset asset_of(std::string slug, std::uint64_t length = 5000) {
  const std::string digest(64, 'e');
  return {"/maps/" + slug + "/" + digest + "/f.glb", digest, length};
}

struct Journal : ::testing::Test {
  // The journal reads time only from this manual clock, which moves only when a test advances it,
  // so elapsed milliseconds are exact.
  clock::ManualClock clock;
  MapJournal journal{clock};
};

TEST_F(Journal, KeepsTheNewest24OldestFirst) {
  // Twenty-five begins go into 24 slots, so "id-0" is dropped. Copies list the oldest first, which
  // puts "id-1" at the front.
  for (int i = 0; i < 25; ++i) journal.journal_begin("id-" + std::to_string(i), asset_of("ascent"));
  auto entries = journal.copy_journal_entries();
  ASSERT_EQ(entries.size(), 24u);
  EXPECT_EQ(entries.front().request_id, "id-1");
  EXPECT_EQ(entries.back().request_id, "id-24");
}

TEST_F(Journal, BeginRecordsTheAssetAsLoading) {
  // Begin takes the map from the path's slug, the hash from sha256 and the total from byteLength.
  // Source and phase both start as "loading", with nothing received and no HTTP status.
  journal.journal_begin("r", asset_of("split", 1234));
  const auto entry = journal.copy_journal_entries().at(0);
  EXPECT_EQ(entry.map, "split");
  EXPECT_EQ(entry.hash, std::string(64, 'e'));
  EXPECT_EQ(entry.source, "loading");
  EXPECT_EQ(entry.phase, "loading");
  EXPECT_EQ(entry.total, 1234u);
  EXPECT_EQ(entry.received, 0u);
  EXPECT_EQ(entry.httpStatus, std::nullopt);
}

TEST_F(Journal, CompletionFixesPhaseStatusAndElapsedTime) {
  journal.journal_begin("ok", asset_of("a"));
  journal.journal_begin("404", asset_of("b"));
  journal.journal_begin("gone", asset_of("c"));
  // Progress sets the source and the received count of the entry with that id.
  journal.journal_progress("ok", "bundled", 5000);
  journal.journal_progress("gone", "download", 700);
  // 1,234,567 µs truncates to 1234 ms. Advancing 10 s after completion leaves elapsedMs alone,
  // because completion freezes it.
  clock.advance(1234567us);
  // A nullopt outcome means success and sets the phase "complete". Otherwise the phase is named
  // after the outcome's code, and httpStatus comes from the outcome.
  journal.journal_complete("ok", std::nullopt);
  journal.journal_complete("404", LoadOutcome::http(404));
  journal.journal_complete("gone", LoadOutcome{LoadCode::cancelled, 99, std::nullopt});
  clock.advance(10s);

  const auto entries = journal.copy_journal_entries();
  EXPECT_EQ(entries[0].phase, "complete");
  EXPECT_EQ(entries[0].source, "bundled");
  EXPECT_EQ(entries[0].received, 5000u);
  EXPECT_EQ(entries[0].elapsedMs, 1234u);
  EXPECT_EQ(entries[1].phase, "http");
  EXPECT_EQ(entries[1].httpStatus, 404);
  EXPECT_EQ(entries[1].received, 0u);
  EXPECT_EQ(entries[2].phase, "cancelled");
  EXPECT_EQ(entries[2].source, "download");
  EXPECT_EQ(entries[2].received, 700u) << "the outcome's own received is not copied";
  EXPECT_EQ(entries[2].httpStatus, std::nullopt);
}

TEST_F(Journal, ARunningEntryShowsGrowingElapsedTime) {
  // Until completion, elapsedMs is measured at copy time, so it grows with the clock and the phase
  // stays "loading".
  journal.journal_begin("r", asset_of("a"));
  clock.advance(250ms);
  EXPECT_EQ(journal.copy_journal_entries()[0].elapsedMs, 250u);
  clock.advance(250ms);
  EXPECT_EQ(journal.copy_journal_entries()[0].elapsedMs, 500u);
  EXPECT_EQ(journal.copy_journal_entries()[0].phase, "loading");
}

TEST_F(Journal, RepeatedIdsUpdateOnlyTheNewestEntry) {
  // Reusing an id starts a second entry. Later progress and completion touch only that newest one,
  // and the first keeps phase "complete" with 0 received.
  const std::string repair = "repair-" + std::string(64, 'e');
  journal.journal_begin(repair, asset_of("a"));
  journal.journal_complete(repair, std::nullopt);
  journal.journal_begin(repair, asset_of("a"));
  journal.journal_progress(repair, "download", 42);
  journal.journal_complete(repair, LoadOutcome::size(43));

  const auto entries = journal.copy_journal_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].phase, "complete");
  EXPECT_EQ(entries[0].received, 0u);
  EXPECT_EQ(entries[1].phase, "size");
  EXPECT_EQ(entries[1].received, 42u);
}

TEST_F(Journal, UnknownIdsAreIgnored) {
  // Progress and completion for an id the journal never began change nothing.
  journal.journal_begin("r", asset_of("a"));
  journal.journal_progress("other", "cache", 1);
  journal.journal_complete("other", std::nullopt);
  EXPECT_EQ(journal.copy_journal_entries()[0].phase, "loading");
  EXPECT_EQ(journal.copy_journal_entries()[0].source, "loading");
}

TEST(LoadOutcomeJson, KeysInOrderWithNullStatus) {
  // Keys come out as code, received, status in that order. Status is null for every code but http.
  EXPECT_EQ(load_outcome_json(LoadOutcome::of(LoadCode::cancelled)),
            R"({"code":"cancelled","received":0,"status":null})");
  EXPECT_EQ(load_outcome_json(LoadOutcome::http(429)), R"({"code":"http","received":0,"status":429})");
  EXPECT_EQ(load_outcome_json(LoadOutcome::size(7)), R"({"code":"size","received":7,"status":null})");
}

}  // namespace
}  // namespace tolvenmark::map_assets
