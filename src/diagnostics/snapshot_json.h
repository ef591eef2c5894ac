// The write-back of a validated page snapshot into the diagnostics document. Separate from
// snapshot.h because the JSON value type is heavy.
#pragma once

#include "platform/json/value.h"
#include "src/diagnostics/snapshot.h"

namespace tolvenmark::diagnostics {

// Every field of every present record, absent optional values and records as null, a missing
// timing list as []; keys the page sent that the records do not have are gone.
json::Value write_long_tasks(const std::optional<LongTasks>& long_tasks);
json::Value snapshot_to_json(const Snapshot& snapshot);

}  // namespace tolvenmark::diagnostics
