// The client's checks of a movement-log document; the page runs a stricter validator of its own first.
#include <cstdint>

#include "platform/json/value.h"
#include "src/movement_logs/movement_log.h"

namespace tolvenmark::movement_logs {

// Only the length and the alphabet are checked, not where the hyphens stand: 36 hyphens or 36 "a"
// characters both pass.
bool is_log_id(std::string_view text) {
  if (text.size() != kLogIdLength) return false;
  for (char c : text) {
    // Upper-case hex digits are refused.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Gives null for a non-object as well as for a missing key, so callers can chain lookups without
// testing the parent's type.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_number_at(const json::Value& object, std::string_view key) {
  const auto* value = member(object, key);
  return value && value->is_number();
}

bool is_schema_one(const json::Value* value) {
  // 1.0 and 1e0 read as floating-point numbers and are refused.
  return value && value->is_number_unsigned() && value->get<std::uint64_t>() == 1;
}

bool header_is_valid(const json::Value& root) {
  const auto* format = member(root, "format");
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != kLogFormat) return false;
  if (!is_schema_one(member(root, "schemaVersion"))) return false;
  const auto* complete = member(root, "complete");
  if (!complete || !complete->is_boolean()) return false;
  const auto* context = member(root, "context");
  if (!context || !context->is_object()) return false;
  const auto* marker = member(root, "marker");
  // A marker that is not an object fails here, because member then gives null for "frame".
  if (!marker || !is_number_at(*marker, "frame") || !is_number_at(*marker, "time")) return false;
  const auto* map = member(*context, "map");
  // Only the type of the map is checked; an empty string passes.
  return map && map->is_string();
}

bool sample_is_valid(const json::Value& sample) {
  const auto* grounded = member(sample, "grounded");
  if (!grounded || !grounded->is_boolean()) return false;
  if (!is_number_at(sample, "footY") || !is_number_at(sample, "epoch")) return false;
  const auto* position = member(sample, "position");
  return position && is_number_at(*position, "x") && is_number_at(*position, "y") && is_number_at(*position, "z");
}

bool samples_are_valid(const json::Value& root) {
  const auto* samples = member(root, "samples");
  // The count is checked before any sample is examined: an empty array or 8001 samples fails at
  // once.
  if (!samples || !samples->is_array() || samples->empty() || samples->size() > kMaxSamples) return false;
  for (const auto& sample : *samples) {
    if (!sample_is_valid(sample)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> check_movement_log(std::string_view content) {
  // The size limit applies to the raw text before parsing: more than 8,388,608 bytes is refused.
  if (content.size() > kMaxLogBytes) return fail(std::string(kLogTooLarge));
  auto root = json::parse_value(content);
  if (!root) return fail(std::string(kLogFormatInvalid));
  // A root that is not an object has no id.
  const auto* id = member(*root, "id");
  // Only the first failure is reported, in the order size, JSON, id, header, samples: a document
  // with both a bad id and a bad header reports the id.
  if (!id || !id->is_string() || !is_log_id(id->get_ref<const std::string&>())) return fail(std::string(kLogIdInvalid));
  if (!header_is_valid(*root)) return fail(std::string(kLogFormatInvalid));
  if (!samples_are_valid(*root)) return fail(std::string(kLogSamplesInvalid));
  return id->get<std::string>();
}

}  // namespace tolvenmark::movement_logs
