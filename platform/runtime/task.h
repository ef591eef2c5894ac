// The runtime's task type. Every asynchronous operation of the system is a Task<T>: a coroutine that
// runs on the runtime's executor and is cancelled through its awaiting chain (a race or a cancel
// signal cancels the losing side at its next await point, and its clean-up runs).
//
// g++ 12 hazard: a lambda written inside a co_await expression, `co_await f([x] {...})`, is
// copied bitwise and destroyed twice when its captures are not trivial (a shared_ptr, a string,
// a sender), which corrupts them. Name the lambda in a statement of its own and move it in:
//   auto job = [x] {...};
//   co_await f(std::move(job));
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tolvenmark::rt {

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

}  // namespace tolvenmark::rt
