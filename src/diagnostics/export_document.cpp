/*
 * Assembles the diagnostics export as one JSON object from an ExportInputs copy: the schema and
 * creation fields, app and system facts, the connection phase, the page snapshot, the map request
 * journal, the native log events and a privacy note. The page section goes through
 * page_from_snapshot_text, which parses and bound-checks the page's text and then writes it back,
 * so only values that fit the typed records and their bounds reach the document. Each journal
 * entry goes through map_request_record, and each log event goes through
 * runtime_log::log_event_to_value.
 */
#include "src/diagnostics/export_document.h"

#include "platform/base/architecture.h"
#include "src/diagnostics/diagnostics_export.h"
#include "src/diagnostics/snapshot.h"
#include "src/diagnostics/snapshot_json.h"
#include "src/runtime_log/event_value.h"

namespace tolvenmark::diagnostics {

json::Value page_from_snapshot_text(const std::optional<std::string>& text) {
  // A missing answer and oversized text both give null before any parsing, so the parser never
  // sees text above kMaxSnapshotBytes.
  if (!text || text->size() > kMaxSnapshotBytes) return nullptr;
  auto snapshot = parse_snapshot(*text);
  if (!snapshot || !snapshot_is_valid(*snapshot)) return nullptr;
  return snapshot_to_json(*snapshot);
}

json::Value map_request_record(const map_assets::JournalEntry& entry) {
  json::Value record = json::Value::object();
  record["elapsedMs"] = entry.elapsedMs;
  record["hash"] = entry.hash;
  // A missing status becomes null rather than a number; a present one is widened to std::uint64_t
  // before wrapping.
  record["httpStatus"] =
      entry.httpStatus ? json::Value(static_cast<std::uint64_t>(*entry.httpStatus)) : json::Value(nullptr);
  record["map"] = entry.map;
  record["phase"] = entry.phase;
  record["received"] = entry.received;
  record["source"] = entry.source;
  record["total"] = entry.total;
  return record;
}

std::string_view system_os() { return "linux"; }

namespace {

// Keeps the order of the given events; an empty vector yields [] rather than null.
json::Value events_value(const std::vector<runtime_log::Event>& events) {
  json::Value list = json::Value::array();
  for (const auto& event : events) list.push_back(runtime_log::log_event_to_value(event));
  return list;
}

}  // namespace

json::Value build_diagnostics_document(const ExportInputs& inputs) {
  // Objects keep their keys in byte order, which is the order of the file.
  json::Value document = json::Value::object();
  document["schemaVersion"] = kExportSchemaVersion;
  document["createdAtUnix"] = inputs.created_at_unix;
  document["app"] = {{"version", inputs.version}, {"id", inputs.app_id}};
  document["system"] = {
      {"os", system_os()},
      {"arch", build_architecture()},
      {"webview", inputs.webview_version ? json::Value(*inputs.webview_version) : json::Value(nullptr)}};
  document["connection"] = {{"phase", inputs.phase}};
  document["page"] = page_from_snapshot_text(inputs.snapshot_text);
  json::Value requests = json::Value::array();
  for (const auto& entry : inputs.journal) requests.push_back(map_request_record(entry));
  document["mapRequests"] = std::move(requests);
  document["native"] = {{"persisted", inputs.log.persisted},
                        {"events", events_value(inputs.log.entries)},
                        {"previousSession", events_value(inputs.log.previous)}};
  document["privacy"] = kPrivacyNote;
  return document;
}

}  // namespace tolvenmark::diagnostics
