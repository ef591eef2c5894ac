// The runtime's task type. Every asynchronous operation of the system is a Task<T>: a coroutine that
// runs on the runtime's executor and is cancelled through its awaiting chain (a race or a cancel
// signal cancels the losing side at its next await point, and its clean-up runs).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tolvenmark::rt {

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

}  // namespace tolvenmark::rt
