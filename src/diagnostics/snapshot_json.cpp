/*
 * Turns a Snapshot that passed snapshot_is_valid back into a JSON value, with one key per struct
 * member. Absent optional values and records become null through or_null and record_or_null, and
 * nested records go through the to_json overloads. The timing list is always an array. Because the
 * output is built only from the typed members, nothing the page sent beyond them is carried over.
 */
#include "src/diagnostics/snapshot_json.h"

namespace tolvenmark::diagnostics {

namespace {

// Absent values are written as null. Floating-point fields stay floating point, so a whole value
// is written with ".0".
template <typename T>
json::Value or_null(const std::optional<T>& value) {
  // Serves any optional whose value type json::Value accepts: strings, doubles, bools and unsigned
  // integers here.
  if (!value) return nullptr;
  return json::Value(*value);
}

json::Value to_json(const Viewport& v) {
  // Viewport has no optional members, so every key always holds a value.
  return {{"width", v.width}, {"height", v.height}, {"devicePixelRatio", v.devicePixelRatio}};
}

json::Value to_json(const Performance& p) {
  json::Value out = json::Value::object();
  out["sampling"] = p.sampling;
  out["sampleAgeMs"] = or_null(p.sampleAgeMs);
  out["sampleWindowMs"] = p.sampleWindowMs;
  out["frameCount"] = p.frameCount;
  out["fps"] = or_null(p.fps);
  out["frameMsP50"] = or_null(p.frameMsP50);
  out["frameMsP95"] = or_null(p.frameMsP95);
  out["frameMsP99"] = or_null(p.frameMsP99);
  out["frameMsMax"] = or_null(p.frameMsMax);
  out["mainThreadMsMean"] = or_null(p.mainThreadMsMean);
  out["mainThreadMsP95"] = or_null(p.mainThreadMsP95);
  out["mainThreadMsMax"] = or_null(p.mainThreadMsMax);
  out["longFrameCount"] = p.longFrameCount;
  out["lowFpsSeconds"] = p.lowFpsSeconds;
  out["quality"] = p.quality;
  out["mode"] = p.mode;
  out["renderPixelRatio"] = p.renderPixelRatio;
  out["drawCalls"] = p.drawCalls;
  out["triangles"] = p.triangles;
  out["geometries"] = p.geometries;
  out["textures"] = p.textures;
  // Delegates to write_long_tasks, which is declared in snapshot_json.h, so the call needs no
  // earlier definition in this file.
  out["longTasks"] = write_long_tasks(p.longTasks);
  return out;
}

json::Value to_json(const Graphics& g) {
  return {{"vendor", or_null(g.vendor)},
          {"renderer", or_null(g.renderer)},
          {"software", or_null(g.software)},
          {"maxTextureSize", or_null(g.maxTextureSize)}};
}

json::Value to_json(const Hardware& h) {
  return {{"logicalProcessors", or_null(h.logicalProcessors)},
          {"deviceMemoryGb", or_null(h.deviceMemoryGb)},
          {"jsHeapUsedBytes", or_null(h.jsHeapUsedBytes)},
          {"jsHeapTotalBytes", or_null(h.jsHeapTotalBytes)},
          {"jsHeapLimitBytes", or_null(h.jsHeapLimitBytes)}};
}

// Overload resolution on *value picks the matching to_json, so one template serves all four nested
// records.
template <typename T>
json::Value record_or_null(const std::optional<T>& value) {
  return value ? to_json(*value) : json::Value(nullptr);
}

}  // namespace

json::Value write_long_tasks(const std::optional<LongTasks>& long_tasks) {
  // An absent LongTasks yields null, like every other absent record.
  if (!long_tasks) return nullptr;
  return {{"count", long_tasks->count}, {"totalMs", long_tasks->totalMs}, {"maxMs", long_tasks->maxMs}};
}

json::Value snapshot_to_json(const Snapshot& s) {
  json::Value out = json::Value::object();
  out["map"] = or_null(s.map);
  // Widened to std::uint64_t before wrapping, as map_request_record does for httpStatus; an absent
  // phase stays null.
  out["loadingPhase"] =
      s.loadingPhase ? json::Value(static_cast<std::uint64_t>(*s.loadingPhase)) : json::Value(nullptr);
  out["loadingState"] = s.loadingState;
  out["readyState"] = s.readyState;
  out["online"] = s.online;
  out["focused"] = s.focused;
  out["hidden"] = s.hidden;
  out["canvasWidth"] = s.canvasWidth;
  out["canvasHeight"] = s.canvasHeight;
  out["webgl2"] = s.webgl2;
  out["contextLost"] = s.contextLost;
  out["pointerLocked"] = s.pointerLocked;
  out["scriptErrors"] = s.scriptErrors;
  out["rejectedPromises"] = s.rejectedPromises;
  out["pointerLockErrors"] = s.pointerLockErrors;
  out["contextLosses"] = s.contextLosses;
  out["lastErrorType"] = s.lastErrorType;
  out["webglState"] = or_null(s.webglState);
  out["viewport"] = record_or_null(s.viewport);
  out["performance"] = record_or_null(s.performance);
  out["graphics"] = record_or_null(s.graphics);
  out["hardware"] = record_or_null(s.hardware);
  // Built as an array even when empty, so a snapshot without timings writes [] and never null.
  json::Value timings = json::Value::array();
  for (const auto& t : s.loadingTimings) timings.push_back({{"phase", t.phase}, {"durationMs", t.durationMs}});
  out["loadingTimings"] = std::move(timings);
  return out;
}

}  // namespace tolvenmark::diagnostics
