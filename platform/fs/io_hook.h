// A seam for tests of storage failures and slow disks: each step of a temporary-file write asks
// the process-wide hook first, which may hold the step (a slow disk) or fail it with an errno value
// (a full disk: ENOSPC). Without a hook, which is always so outside tests, a step costs one load.
#pragma once

#include <filesystem>
#include <functional>

namespace tolvenmark::fs {

enum class IoStep { create, write, flush, rename };

// Returns 0 to let the step run, or the errno value it fails with. Called on the writing thread.
using IoHook = std::function<int(IoStep step, const std::filesystem::path& path)>;

// Installs the hook for the whole process; an empty one removes it. Not for use while writes run.
void set_io_hook(IoHook hook);

// The hook's verdict for a step: 0 when there is no hook.
int io_hook_verdict(IoStep step, const std::filesystem::path& path);

}  // namespace tolvenmark::fs
