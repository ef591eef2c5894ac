// The shared end of a spawned task: whether it finished, and if not how it was lost. The typed
// value lives in JoinState<T> (runtime.h); this part is what the runtime's sources complete.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/detail/parked.h"
#include "platform/runtime/lost.h"
#include "platform/runtime/task.h"

namespace tolvenmark::rt::detail {

struct JoinCore {
  std::mutex mutex;
  std::condition_variable finished_cv;
  ParkedList joiners;
  bool finished = false;
  std::optional<Lost> lost;

  // Called once by the runtime when the task ended (lost empty) or was lost.
  void finish(std::optional<Lost> how);
  // Waits without a task, from a plain thread.
  void block_until_finished();
  // Waits from a task.
  Task<void> until_finished();
};

}  // namespace tolvenmark::rt::detail
