// Small record types shaped like the system's records, for the reader tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace tolvenmark::json::test {

// Unknown keys refused, like the map asset record.
struct Asset {
  std::string path;
  std::string sha256;
  std::uint64_t byteLength = 0;
};

// Built once on first call and returned by reference, so readers may keep hold of it. Field order
// sets the array-form order and the order of names in the unknown-field message.
// UnknownKeys::Refuse makes any other key an error.
inline const Record<Asset>& asset_record() {
  static const auto record = Record<Asset>("Asset", UnknownKeys::Refuse)
                                 .field("path", &Asset::path)
                                 .field("sha256", &Asset::sha256)
                                 .field("byteLength", &Asset::byteLength);
  return record;
}

// Unknown keys skipped, nested list of records.
struct Entry {
  std::string path;
  std::string sha256;
  std::uint64_t byteLength = 0;
};

struct Manifest {
  std::uint32_t schemaVersion = 0;
  std::string origin;
  std::vector<Entry> entries;
};

// The Entry description is made first so the entries field can take it as the description for each
// list element. Neither record passes an UnknownKeys argument, and the reader tests expect both to
// skip unknown keys.
inline const Record<Manifest>& manifest_record() {
  static const auto entry = Record<Entry>("Entry")
                                .field("path", &Entry::path)
                                .field("sha256", &Entry::sha256)
                                .field("byteLength", &Entry::byteLength);
  static const auto record = Record<Manifest>("Manifest")
                                 .field("schemaVersion", &Manifest::schemaVersion)
                                 .field("origin", &Manifest::origin)
                                 .field("entries", &Manifest::entries, entry);
  return record;
}

struct WindowedState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
};

inline const Record<WindowedState>& windowed_state_record() {
  // Declaration order here is the positional order, width, height, x, y, maximized, that
  // array-form texts must follow.
  static const auto record = Record<WindowedState>("WindowedState")
                                 .field("width", &WindowedState::width)
                                 .field("height", &WindowedState::height)
                                 .field("x", &WindowedState::x)
                                 .field("y", &WindowedState::y)
                                 .field("maximized", &WindowedState::maximized);
  return record;
}

// Free-form details, like a runtime-log line.
struct Event {
  std::uint64_t atUnixMs = 0;
  std::uint64_t elapsedMs = 0;
  std::string window;
  std::string event;
  // Holds any JSON value as parsed, so details may be an object, an array or a scalar.
  Value details;
};

inline const Record<Event>& event_record() {
  static const auto record = Record<Event>("Event")
                                 .field("atUnixMs", &Event::atUnixMs)
                                 .field("elapsedMs", &Event::elapsedMs)
                                 .field("window", &Event::window)
                                 .field("event", &Event::event)
                                 .field("details", &Event::details);
  return record;
}

// Narrow integers, optional values, a float and a list that may be left out; object form only.
struct Viewport {
  std::uint32_t width = 0;
  double devicePixelRatio = 0;
};

struct Sample {
  // Values above 255 are refused as out of range rather than wrapped.
  std::uint8_t phase = 0;
  std::uint16_t port = 0;
  // May be absent or null; either leaves it empty.
  std::optional<std::string> map;
  std::optional<Viewport> viewport;
  std::vector<std::uint32_t> timings;
};

inline const Record<Sample>& sample_record() {
  static const auto viewport = Record<Viewport>("Viewport")
                                   .field("width", &Viewport::width)
                                   .field("devicePixelRatio", &Viewport::devicePixelRatio);
  // Positional::Refused makes the array form an error for this record. The nested Viewport is read
  // through its own description.
  static const auto record = Record<Sample>("Sample", UnknownKeys::Skip, Positional::Refused)
                                 .field("phase", &Sample::phase)
                                 .field("port", &Sample::port)
                                 .field("map", &Sample::map)
                                 .field("viewport", &Sample::viewport, viewport)
                                 .field("timings", &Sample::timings, IfMissing::UseDefault);
  return record;
}

}  // namespace tolvenmark::json::test
