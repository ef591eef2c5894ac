#include "src/runtime_log/event_value.h"

namespace tolvenmark::runtime_log {

json::Value log_event_to_value(const Event& event) {
  json::Value value = json::Value::object();
  value["atUnixMs"] = event.at_unix_ms;
  value["elapsedMs"] = event.elapsed_ms;
  value["window"] = event.window;
  value["event"] = event.event;
  // The log only ever holds details it wrote or read back as an object.
  auto details = json::parse_value(event.details);
  value["details"] = details ? std::move(*details) : json::Value::object();
  return value;
}

}  // namespace tolvenmark::runtime_log
