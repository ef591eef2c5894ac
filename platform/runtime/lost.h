// What a task that ended without a value leaves behind: why it was lost and the runtime's
// description of it, which callers may pass on as an error text when they have none of their own.
#pragma once

#include <string>

namespace tolvenmark::rt {

enum class LostReason {
  Failed,     // the work threw
  Cancelled,  // the waiting task was cancelled, or the task itself was
  ShutDown,   // the runtime stopped before the work could finish
};

struct Lost {
  LostReason reason;
  std::string description;
};

}  // namespace tolvenmark::rt
