// The diagnostics document built from copies of the client's state, kept apart from the gathering
// so that its form can be checked on its own. Heavy (the JSON value type): diagnostics only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "src/map_assets/journal.h"
#include "src/runtime_log/runtime_log.h"

namespace tolvenmark::diagnostics {

struct ExportInputs {
  std::uint64_t created_at_unix = 0;
  std::string app_id{};
  std::string version{};
  std::optional<std::string> webview_version{};
  std::string phase{};
  std::optional<std::string> snapshot_text{};  // the page's answer; none when there was none
  std::vector<map_assets::JournalEntry> journal{};
  runtime_log::RuntimeLogSnapshot log{};
};

// The validated, written-back snapshot, or null: no text, a text over 8192 bytes, one that does
// not read as a snapshot or one that breaks a bound.
json::Value page_from_snapshot_text(const std::optional<std::string>& text);

// One MapRequestRecord: the journal entry without its request id and start instant.
json::Value map_request_record(const map_assets::JournalEntry& entry);

// The operating system this client was built for (the architecture: build_architecture()).
std::string_view system_os();

json::Value build_diagnostics_document(const ExportInputs& inputs);

}  // namespace tolvenmark::diagnostics
