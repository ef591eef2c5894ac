// An event as a JSON value, for the diagnostics export (which writes it with sorted member names).
// Separate from runtime_log.h because the value type is heavy.
#pragma once

#include "platform/json/value.h"
#include "src/runtime_log/runtime_log.h"

namespace tolvenmark::runtime_log {

// {atUnixMs, elapsedMs, window, event, details} with the same values as the event's line.
json::Value log_event_to_value(const Event& event);

}  // namespace tolvenmark::runtime_log
