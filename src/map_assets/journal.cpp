/*
 * Records each map fetch in a bounded deque under one mutex. Begin appends an entry and evicts the
 * oldest once 24 are held. Progress and completion update the newest entry with the same id. A
 * copy for export fills in the live elapsed time of unfinished entries.
 */
#include "src/map_assets/journal.h"

namespace tolvenmark::map_assets {

std::uint64_t elapsed_ms(clock::SteadyTime from, clock::SteadyTime to) {
  // Equal or reversed times give 0, so the unsigned result cannot underflow.
  if (to <= from) return 0;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  // A steady clock's span is held in signed 64-bit nanoseconds, so its whole milliseconds always
  // fit an unsigned 64-bit count: the rule's saturation can never be reached here.
  return static_cast<std::uint64_t>(nanos / 1'000'000);
}

void MapJournal::journal_begin(std::string_view request_id, const Asset& asset) {
  JournalEntry entry;
  entry.request_id = std::string(request_id);
  entry.map = std::string(asset_slug(asset.path));
  entry.hash = asset.sha256;
  entry.started = clock_.now_steady();
  entry.total = asset.byteLength;
  std::lock_guard guard(lock_);
  // At capacity the oldest entry goes first, so the 25th begin drops the first.
  if (entries_.size() >= kJournalCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

JournalEntry* MapJournal::newest_with(std::string_view request_id) {
  // Searches from the back so that a reused id updates its latest fetch; both callers hold lock_
  // here.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->request_id == request_id) return &*it;
  return nullptr;
}

void MapJournal::journal_progress(std::string_view request_id, std::string_view source, std::uint64_t received) {
  std::lock_guard guard(lock_);
  if (auto* entry = newest_with(request_id)) {
    entry->source = std::string(source);
    entry->received = received;
  }
}

void MapJournal::journal_complete(std::string_view request_id, const std::optional<LoadOutcome>& outcome) {
  // The time is read before the lock is taken, so waiting for the lock does not count in
  // elapsedMs.
  const auto now = clock_.now_steady();
  std::lock_guard guard(lock_);
  auto* entry = newest_with(request_id);
  // A completion for an id already evicted is dropped.
  if (!entry) return;
  entry->phase = outcome ? std::string(load_code_text(outcome->code)) : "complete";
  entry->elapsedMs = elapsed_ms(entry->started, now);
  entry->httpStatus = outcome ? outcome->status : std::nullopt;
}

std::vector<JournalEntry> MapJournal::copy_journal_entries() const {
  const auto now = clock_.now_steady();
  std::lock_guard guard(lock_);
  std::vector<JournalEntry> copy(entries_.begin(), entries_.end());
  for (auto& entry : copy)
    if (entry.phase == "loading") entry.elapsedMs = elapsed_ms(entry.started, now);
  return copy;
}

}  // namespace tolvenmark::map_assets
