// Any JSON value, for fields whose content is free (runtime-log details, passed-through page
// data) and for documents built and written with sorted keys (exports).
//
// Value is nlohmann::json: objects keep their keys in byte order of the UTF-8 key text, and
// numbers keep their kind (unsigned, signed or floating point), so 1 and 1.0 stay different.
// This header is heavy; include it only where a Value is used.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/json/writer.h"

namespace tolvenmark::json {

using Value = nlohmann::json;

// Reads one whole JSON text as a Value, with the reader's syntax rules and error texts
// (platform/json/reader.h). Within one object a repeated key keeps its last value.
// Non-negative integers up to 2^64 - 1 become unsigned numbers, negative ones down to -2^63
// signed numbers; "-0", fractions, exponents and integers beyond those ranges become doubles.
tolvenmark::Result<Value> parse_value(std::string_view text);
// The same with a nesting limit of `max_depth` arrays and objects, for texts whose bound is checked
// before they are read (a page's command arguments).
tolvenmark::Result<Value> parse_value(std::string_view text, int max_depth);

// The value in the writer's forms (platform/json/writer.h), keys in byte order at every depth.
std::string write_compact(const Value& value);
std::string write_pretty(const Value& value);

// Writes the value at the writer's current place (for example as a member of an object that
// the writer builds in a fixed order).
void write_value(Writer& writer, const Value& value);

}  // namespace tolvenmark::json
