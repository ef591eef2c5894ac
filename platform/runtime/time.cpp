/*
 * Routes a task's sleeps and clock readings to the clock of the runtime that owns its executor, or
 * to the system clock when no runtime is registered for it. sleep_until waits on the runtime's
 * VirtualClock when one was configured, otherwise on an Asio steady_timer.
 */
#include "platform/runtime/time.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/detail/context.h"

namespace tolvenmark::rt {

namespace {

const tolvenmark::clock::Clock& clock_of(const Executor& executor) {
  auto* runtime = detail::runtime_of(executor);
  return runtime ? *runtime->clock : tolvenmark::clock::system_clock();
}

}  // namespace

Task<void> sleep_until(SteadyTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto* runtime = detail::runtime_of(executor);
  // A virtual deadline lies on the virtual timeline, so a real timer would fire at the wrong
  // moment.
  if (runtime && runtime->options.clock) {
    co_await runtime->options.clock->sleep_until(deadline);
    co_return;
  }
  asio::steady_timer timer(executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep(SteadyDuration duration) {
  auto executor = co_await asio::this_coro::executor;
  // The reading and the deadline share one clock: virtual steady 100 s plus 30 s fires when an
  // advance reaches 130 s.
  co_await sleep_until(clock_of(executor).now_steady() + duration);
}

Task<SteadyTime> steady_now() {
  auto executor = co_await asio::this_coro::executor;
  co_return clock_of(executor).now_steady();
}

Task<std::uint64_t> now_unix_ms() {
  auto executor = co_await asio::this_coro::executor;
  co_return clock_of(executor).now_unix_ms();
}

}  // namespace tolvenmark::rt
