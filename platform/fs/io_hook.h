// A seam for tests of storage failures, slow disks and kills: each step of a temporary-file write
// asks the process-wide hook first, which may hold the step (a slow disk) or fail it with an errno
// value (a full disk: ENOSPC), and tells the done hook once the step has succeeded (where a test
// may end the writer right after the step). Without hooks, which is always so outside tests, a
// step costs one load for each.
#pragma once

#include <filesystem>
#include <functional>

namespace tolvenmark::fs {

enum class IoStep { create, write, flush, rename };

// Returns 0 to let the step run, or the errno value it fails with. Called on the writing thread.
using IoHook = std::function<int(IoStep step, const std::filesystem::path& path)>;
// Called on the writing thread after the step succeeded; `path` is the file's name after the step
// (the target, after a rename).
using IoDoneHook = std::function<void(IoStep step, const std::filesystem::path& path)>;

// Install a hook for the whole process; an empty one removes it. Not for use while writes run.
void set_io_hook(IoHook hook);
void set_io_done_hook(IoDoneHook hook);

// The hook's verdict for a step: 0 when there is no hook.
int io_hook_verdict(IoStep step, const std::filesystem::path& path);
// Tells the done hook, if there is one.
void io_step_done(IoStep step, const std::filesystem::path& path);

}  // namespace tolvenmark::fs
