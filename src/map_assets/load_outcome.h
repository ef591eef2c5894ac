// How a map fetch ended, when it did not deliver the file: the rejection value of a load, the
// failure of one download attempt and the final phase of a journal entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvenmark::map_assets {

enum class LoadCode { invalid, busy, storage, cancelled, http, size, timeout, network };

// "invalid", "busy", …: the codes the page and the journal see.
std::string_view load_code_text(LoadCode code);

struct LoadOutcome {
  LoadCode code = LoadCode::network;
  std::uint64_t received = 0;          // bytes received when a "size" download was given up
  std::optional<std::uint16_t> status;  // the answer's status of an "http" failure

  friend bool operator==(const LoadOutcome&, const LoadOutcome&) = default;

  static LoadOutcome of(LoadCode code) { return {code, 0, std::nullopt}; }
  static LoadOutcome http(std::uint16_t status) { return {LoadCode::http, 0, status}; }
  static LoadOutcome size(std::uint64_t received) { return {LoadCode::size, received, std::nullopt}; }
};

// {"code":…,"received":…,"status":…|null}, keys in that order, no whitespace.
std::string load_outcome_json(const LoadOutcome& outcome);

}  // namespace tolvenmark::map_assets
