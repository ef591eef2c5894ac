// The load journal: the last 24 map fetches of the run (loads and repair fetches), in memory only,
// for the diagnostics export. Progress and completion go to the newest entry of a request id,
// since ids repeat (a page may reuse one; every repair of a file uses "repair-" and its digest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "src/map_assets/asset.h"
#include "src/map_assets/load_outcome.h"

namespace tolvenmark::map_assets {

inline constexpr std::size_t kJournalCapacity = 24;

struct JournalEntry {
  std::string request_id;
  std::string map;   // the asset's slug
  std::string hash;  // the asset's sha256
  clock::SteadyTime started{};
  std::string source = "loading";  // "loading", then "cache", "installed", "bundled" or "download"
  std::string phase = "loading";   // "loading", then a failure code or "complete"
  std::uint64_t elapsedMs = 0;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::optional<std::uint16_t> httpStatus;

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// Whole milliseconds from `from` to `to` (0 when `to` is earlier), saturating.
std::uint64_t elapsed_ms(clock::SteadyTime from, clock::SteadyTime to);

// Thread-safe; each operation holds the journal's lock only for its own short step.
class MapJournal {
 public:
  explicit MapJournal(const clock::Clock& clock) : clock_(clock) {}

  void journal_begin(std::string_view request_id, const Asset& asset);
  void journal_progress(std::string_view request_id, std::string_view source, std::uint64_t received);
  // Nothing for `outcome` means the fetch succeeded.
  void journal_complete(std::string_view request_id, const std::optional<LoadOutcome>& outcome);
  // Oldest first; an entry still "loading" shows the time elapsed so far.
  std::vector<JournalEntry> copy_journal_entries() const;

 private:
  JournalEntry* newest_with(std::string_view request_id);

  const clock::Clock& clock_;
  mutable std::mutex lock_;
  std::deque<JournalEntry> entries_;
};

}  // namespace tolvenmark::map_assets
