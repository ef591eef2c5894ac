// The page snapshot as the client keeps it. The trainer page describes itself on request (map,
// loading, canvas and WebGL state, viewport, renderer performance, graphics and hardware facts,
// loading timings, error counters); because that text comes from a remote page, the client never
// copies it: it reads it into these typed records, checks every bound, and writes the records back.
// Any fault in reading or in a bound discards the whole snapshot.
//
//   auto snapshot = parse_snapshot(text);
//   if (snapshot && snapshot_is_valid(*snapshot)) page = snapshot_to_json(*snapshot);  // snapshot_json.h
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace tolvenmark::diagnostics {

// Member names are the JSON keys. std::optional members are optional in the text (missing or null
// both mean absent) and written back as null when absent.

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double devicePixelRatio = 0;
};

struct LongTasks {
  std::uint32_t count = 0;
  double totalMs = 0;
  double maxMs = 0;
};

struct Performance {
  std::string sampling;
  std::optional<double> sampleAgeMs;
  double sampleWindowMs = 0;
  std::uint32_t frameCount = 0;
  std::optional<double> fps;
  std::optional<double> frameMsP50;
  std::optional<double> frameMsP95;
  std::optional<double> frameMsP99;
  std::optional<double> frameMsMax;
  std::optional<double> mainThreadMsMean;
  std::optional<double> mainThreadMsP95;
  std::optional<double> mainThreadMsMax;
  std::uint32_t longFrameCount = 0;
  double lowFpsSeconds = 0;
  std::string quality;
  std::string mode;
  double renderPixelRatio = 0;
  std::uint32_t drawCalls = 0;
  std::uint64_t triangles = 0;
  std::uint32_t geometries = 0;
  std::uint32_t textures = 0;
  std::optional<LongTasks> longTasks;
};

struct Graphics {
  std::optional<std::string> vendor;
  std::optional<std::string> renderer;
  std::optional<bool> software;
  std::optional<std::uint32_t> maxTextureSize;
};

struct Hardware {
  std::optional<std::uint32_t> logicalProcessors;
  std::optional<double> deviceMemoryGb;
  std::optional<std::uint64_t> jsHeapUsedBytes;
  std::optional<std::uint64_t> jsHeapTotalBytes;
  std::optional<std::uint64_t> jsHeapLimitBytes;
};

struct LoadingTiming {
  std::string phase;
  double durationMs = 0;
};

struct Snapshot {
  std::optional<std::string> map;
  std::optional<std::uint8_t> loadingPhase;
  std::string loadingState;
  std::string readyState;
  bool online = false;
  bool focused = false;
  bool hidden = false;
  std::uint32_t canvasWidth = 0;
  std::uint32_t canvasHeight = 0;
  bool webgl2 = false;
  bool contextLost = false;
  bool pointerLocked = false;
  std::uint32_t scriptErrors = 0;
  std::uint32_t rejectedPromises = 0;
  std::uint32_t pointerLockErrors = 0;
  std::uint32_t contextLosses = 0;
  std::string lastErrorType;
  std::optional<std::string> webglState;
  std::optional<Viewport> viewport;
  std::optional<Performance> performance;
  std::optional<Graphics> graphics;
  std::optional<Hardware> hardware;
  std::vector<LoadingTiming> loadingTimings;  // a missing key is the empty list; null is refused
};

// Reads exactly one JSON object (white space around it only). Keys are matched exactly; unknown
// keys are skipped (they may repeat); a known key given twice, a missing required field, a value of
// the wrong type or an integer out of its width fails.
Result<Snapshot> parse_snapshot(std::string_view text);

// Some timing names a phase outside the nine loading phases, or has a duration that is not finite
// or is below zero.
bool has_invalid_loading_timing(const std::vector<LoadingTiming>& timings);

// Every bound of every present field holds.
bool snapshot_is_valid(const Snapshot& snapshot);

}  // namespace tolvenmark::diagnostics
