/*
 * Reads the page's snapshot text into the typed records of snapshot.h and checks their bounds.
 * Each record type has one reader, built once in a function-local static and reused. read_snapshot
 * nests the Viewport, Performance, Graphics, Hardware and LoadingTiming readers, and Performance
 * nests LongTasks. parse_snapshot checks only shape and types, and snapshot_is_valid then applies
 * the value bounds, so a caller runs both before trusting a Snapshot. Validation walks the same
 * tree: each present optional record gets its own check, and absent ones pass.
 */
#include "src/diagnostics/snapshot.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "platform/json/reader.h"

namespace tolvenmark::diagnostics {

namespace {

using json::IfMissing;
using json::Positional;
using json::Record;
using json::UnknownKeys;

// Every record is an object; the reader's array form of records does not apply to page data.
template <typename T>
Record<T> record(std::string name) {
  // Unknown keys are skipped, so extra page fields do not fail the read, while the positional
  // array form is refused for every record built here.
  return Record<T>(std::move(name), UnknownKeys::Skip, Positional::Refused);
}

const Record<Viewport>& read_viewport() {
  // A function-local static is built on the first call and shared by all later calls; C++ runs
  // that initialization once even with concurrent callers.
  static const auto r = record<Viewport>("Viewport")
                            .field("width", &Viewport::width)
                            .field("height", &Viewport::height)
                            .field("devicePixelRatio", &Viewport::devicePixelRatio);
  return r;
}

const Record<LongTasks>& read_long_tasks() {
  static const auto r = record<LongTasks>("LongTasks")
                            .field("count", &LongTasks::count)
                            .field("totalMs", &LongTasks::totalMs)
                            .field("maxMs", &LongTasks::maxMs);
  return r;
}

const Record<Performance>& read_performance() {
  // longTasks is read with the LongTasks reader passed as the third argument; the other members
  // are plain values read by their member types.
  static const auto r = record<Performance>("Performance")
                            .field("sampling", &Performance::sampling)
                            .field("sampleAgeMs", &Performance::sampleAgeMs)
                            .field("sampleWindowMs", &Performance::sampleWindowMs)
                            .field("frameCount", &Performance::frameCount)
                            .field("fps", &Performance::fps)
                            .field("frameMsP50", &Performance::frameMsP50)
                            .field("frameMsP95", &Performance::frameMsP95)
                            .field("frameMsP99", &Performance::frameMsP99)
                            .field("frameMsMax", &Performance::frameMsMax)
                            .field("mainThreadMsMean", &Performance::mainThreadMsMean)
                            .field("mainThreadMsP95", &Performance::mainThreadMsP95)
                            .field("mainThreadMsMax", &Performance::mainThreadMsMax)
                            .field("longFrameCount", &Performance::longFrameCount)
                            .field("lowFpsSeconds", &Performance::lowFpsSeconds)
                            .field("quality", &Performance::quality)
                            .field("mode", &Performance::mode)
                            .field("renderPixelRatio", &Performance::renderPixelRatio)
                            .field("drawCalls", &Performance::drawCalls)
                            .field("triangles", &Performance::triangles)
                            .field("geometries", &Performance::geometries)
                            .field("textures", &Performance::textures)
                            .field("longTasks", &Performance::longTasks, read_long_tasks());
  return r;
}

const Record<Graphics>& read_graphics() {
  static const auto r = record<Graphics>("Graphics")
                            .field("vendor", &Graphics::vendor)
                            .field("renderer", &Graphics::renderer)
                            .field("software", &Graphics::software)
                            .field("maxTextureSize", &Graphics::maxTextureSize);
  return r;
}

const Record<Hardware>& read_hardware() {
  static const auto r = record<Hardware>("Hardware")
                            .field("logicalProcessors", &Hardware::logicalProcessors)
                            .field("deviceMemoryGb", &Hardware::deviceMemoryGb)
                            .field("jsHeapUsedBytes", &Hardware::jsHeapUsedBytes)
                            .field("jsHeapTotalBytes", &Hardware::jsHeapTotalBytes)
                            .field("jsHeapLimitBytes", &Hardware::jsHeapLimitBytes);
  return r;
}

const Record<LoadingTiming>& read_loading_timings() {
  static const auto r = record<LoadingTiming>("LoadingTiming")
                            .field("phase", &LoadingTiming::phase)
                            .field("durationMs", &LoadingTiming::durationMs);
  return r;
}

const Record<Snapshot>& read_snapshot() {
  // Only loadingTimings is given IfMissing::UseDefault, so a missing list reads as empty instead
  // of failing the read.
  static const auto r = record<Snapshot>("Snapshot")
                            .field("map", &Snapshot::map)
                            .field("loadingPhase", &Snapshot::loadingPhase)
                            .field("loadingState", &Snapshot::loadingState)
                            .field("readyState", &Snapshot::readyState)
                            .field("online", &Snapshot::online)
                            .field("focused", &Snapshot::focused)
                            .field("hidden", &Snapshot::hidden)
                            .field("canvasWidth", &Snapshot::canvasWidth)
                            .field("canvasHeight", &Snapshot::canvasHeight)
                            .field("webgl2", &Snapshot::webgl2)
                            .field("contextLost", &Snapshot::contextLost)
                            .field("pointerLocked", &Snapshot::pointerLocked)
                            .field("scriptErrors", &Snapshot::scriptErrors)
                            .field("rejectedPromises", &Snapshot::rejectedPromises)
                            .field("pointerLockErrors", &Snapshot::pointerLockErrors)
                            .field("contextLosses", &Snapshot::contextLosses)
                            .field("lastErrorType", &Snapshot::lastErrorType)
                            .field("webglState", &Snapshot::webglState)
                            .field("viewport", &Snapshot::viewport, read_viewport())
                            .field("performance", &Snapshot::performance, read_performance())
                            .field("graphics", &Snapshot::graphics, read_graphics())
                            .field("hardware", &Snapshot::hardware, read_hardware())
                            .field("loadingTimings", &Snapshot::loadingTimings, read_loading_timings(),
                                   IfMissing::UseDefault);
  return r;
}

// Measured in bytes; since only ASCII letters and hyphens pass is_map_slug, bytes and characters
// agree.
constexpr std::size_t kMaxMapBytes = 64;
// Equals the nine names accepted in has_invalid_loading_timing, but repeats are not checked, so
// nine entries may all name one phase.
constexpr std::size_t kMaxLoadingTimings = 9;
// Counted in scalar values by is_graphics_text, not in bytes.
constexpr std::size_t kMaxGraphicsText = 256;

// Exact, case-sensitive comparison: "Active" fails against "active".
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// NaN and infinities fail std::isfinite; -0.0 compares equal to 0 and passes.
bool finite_at_least_zero(double value) { return std::isfinite(value) && value >= 0; }
// An absent optional passes; only a present value must be finite and not negative.
bool finite_at_least_zero(const std::optional<double>& value) { return !value || finite_at_least_zero(*value); }
// The lower bound is open and the upper closed: with most 16, 0 fails and 16 passes.
bool finite_positive_up_to(double value, double most) { return std::isfinite(value) && value > 0 && value <= most; }

// An empty string passes, since all_of over no characters is true; "ab-c" passes, while "Ab" and
// "a_b" fail.
bool is_map_slug(std::string_view map) {
  return map.size() <= kMaxMapBytes &&
         std::all_of(map.begin(), map.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// At most 256 scalar values and none of U+0000..U+001F, U+007F..U+009F. The reader has already
// refused text that is not UTF-8.
bool is_graphics_text(const std::optional<std::string>& text) {
  if (!text) return true;
  std::size_t scalars = 0;
  const std::string& s = *text;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    // A continuation byte belongs to the scalar counted at its lead byte, so "é" (C3 A9) counts
    // once.
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    ++scalars;
    // This lead-byte test catches U+0000..U+001F and U+007F, which are single bytes in UTF-8.
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  // A text of 300 ASCII bytes fails here, but 200 two-byte characters (400 bytes) pass.
  return scalars <= kMaxGraphicsText;
}

bool viewport_is_valid(const Viewport& v) {
  // Width and height may be zero; the ratio must lie in (0, 16].
  return v.width <= 65536 && v.height <= 65536 && finite_positive_up_to(v.devicePixelRatio, 16);
}

bool long_tasks_are_valid(const LongTasks& t) {
  // totalMs and maxMs are not compared with each other; only count has an upper bound.
  return t.count <= 256 && finite_at_least_zero(t.totalMs) && finite_at_least_zero(t.maxMs);
}

bool performance_is_valid(const Performance& p) {
  // The optional frame and main-thread statistics pass when absent. longFrameCount may not exceed
  // frameCount, so 5 of 4 fails. drawCalls, triangles, geometries and textures have no bound
  // beyond their integer width.
  return one_of(p.sampling, {"warming-up", "active", "paused"}) && finite_at_least_zero(p.sampleAgeMs) &&
         finite_at_least_zero(p.sampleWindowMs) && p.frameCount <= 4096 && finite_at_least_zero(p.fps) &&
         finite_at_least_zero(p.frameMsP50) && finite_at_least_zero(p.frameMsP95) &&
         finite_at_least_zero(p.frameMsP99) && finite_at_least_zero(p.frameMsMax) &&
         finite_at_least_zero(p.mainThreadMsMean) && finite_at_least_zero(p.mainThreadMsP95) &&
         finite_at_least_zero(p.mainThreadMsMax) && p.longFrameCount <= p.frameCount &&
         finite_at_least_zero(p.lowFpsSeconds) && one_of(p.quality, {"performance", "balanced", "clarity"}) &&
         one_of(p.mode, {"free-roam", "pre-aim", "flash", "combat", "defense", "hold-angle"}) &&
         finite_positive_up_to(p.renderPixelRatio, 8) && (!p.longTasks || long_tasks_are_valid(*p.longTasks));
}

// software and maxTextureSize are not checked beyond their type.
bool graphics_is_valid(const Graphics& g) { return is_graphics_text(g.vendor) && is_graphics_text(g.renderer); }

bool hardware_is_valid(const Hardware& h) {
  // Each bound applies only when its value is present; the three jsHeap sizes are left to their
  // integer width.
  return (!h.logicalProcessors || *h.logicalProcessors <= 1024) &&
         (!h.deviceMemoryGb || (finite_at_least_zero(*h.deviceMemoryGb) && *h.deviceMemoryGb <= 65536));
}

}  // namespace

// Reading only: no value bounds are applied, so the result still needs snapshot_is_valid.
Result<Snapshot> parse_snapshot(std::string_view text) { return json::read(text, read_snapshot()); }

bool has_invalid_loading_timing(const std::vector<LoadingTiming>& timings) {
  return std::any_of(timings.begin(), timings.end(), [](const LoadingTiming& t) {
    // One bad entry is enough; an empty list yields false, so a snapshot without timings passes.
    return !one_of(t.phase, {"data-load", "rapier-init", "mesh-assets", "mesh-prepare", "mesh-visibility",
                             "physics-build", "scene-build", "viewer-init", "total-load"}) ||
           !finite_at_least_zero(t.durationMs);
  });
}

bool snapshot_is_valid(const Snapshot& s) {
  if (s.map && !is_map_slug(*s.map)) return false;
  // loadingPhase is a byte: 0, 1 and 2 pass, and 3 fails.
  if (s.loadingPhase && *s.loadingPhase > 2) return false;
  // loadingState, readyState and lastErrorType are required strings, so each must match a listed
  // value; an empty string fails.
  if (!one_of(s.loadingState, {"inactive", "loading", "error", "ready", "covering", "covered", "leaving"}))
    return false;
  if (!one_of(s.readyState, {"loading", "interactive", "complete"})) return false;
  if (!one_of(s.lastErrorType,
              {"none", "unknown", "Error", "TypeError", "RangeError", "ReferenceError", "SyntaxError"})) {
    return false;
  }
  if (s.webglState && !one_of(*s.webglState, {"no-canvas", "available", "unavailable", "lost"})) return false;
  if (s.viewport && !viewport_is_valid(*s.viewport)) return false;
  if (s.performance && !performance_is_valid(*s.performance)) return false;
  if (s.graphics && !graphics_is_valid(*s.graphics)) return false;
  if (s.hardware && !hardware_is_valid(*s.hardware)) return false;
  // The size check runs first, so a list of ten entries is refused without scanning its phases.
  return s.loadingTimings.size() <= kMaxLoadingTimings && !has_invalid_loading_timing(s.loadingTimings);
}

}  // namespace tolvenmark::diagnostics
