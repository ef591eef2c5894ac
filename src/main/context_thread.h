// Building the compiled-in context on a thread of its own with an 8 MiB stack, as the start-up asks.
#pragma once

#include <memory>

#include "src/context/app_context.h"

namespace tolvenmark::main {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Blocks until the context is built; stops the process when the thread cannot be created.
std::shared_ptr<const context::AppContext> build_context_on_own_thread();

}  // namespace tolvenmark::main
