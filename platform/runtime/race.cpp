/*
 * Runs two type-erased void tasks at once on the calling coroutine's executor by spawning each
 * with a deferred completion into an Asio parallel group. race_erased waits for the first
 * completion and reports which side it was, rethrowing that side's exception. both_erased waits
 * for both and rethrows the first side's exception before the second's. The typed wrappers in
 * race.h collect values through their own optionals and read only the returned index.
 */
#include "platform/runtime/race.h"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvenmark::rt::detail {

Task<std::size_t> race_erased(Task<void> first, Task<void> second) {
  auto executor = co_await asio::this_coro::executor;
  // wait_for_one: the first completion, even a failed one, decides; the group completes only
  // when the other side has finished its clean-up.
  auto [order, first_error, second_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(first), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(second), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order lists side indices by completion time; if the second side ends first, order is {1, 0}
  // and winner is 1.
  const std::size_t winner = order[0];
  // Only the winner's exception counts; the loser's outcome, such as its cancellation, is ignored.
  const std::exception_ptr& error = winner == 0 ? first_error : second_error;
  if (error) std::rethrow_exception(error);
  co_return winner;
}

Task<void> both_erased(Task<void> first, Task<void> second) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, first_error, second_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(first), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(second), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // When both threw, the first side's exception is rethrown and the second's is dropped.
  if (first_error) std::rethrow_exception(first_error);
  if (second_error) std::rethrow_exception(second_error);
}

}  // namespace tolvenmark::rt::detail
