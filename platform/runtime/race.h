// Racing two operations: the first to finish wins, the other is cancelled at its next await point
// (its RAII clean-up and any catch of operation_aborted run) and race returns only after that
// clean-up is done. Asio operations of other modules (an HTTP transfer) are cancelled the same way.
//
//   auto outcome = co_await tolvenmark::rt::race(load_work(...), cancel.changed());
//   if (outcome.index() == 1) co_return cancelled();
//   auto content = std::get<0>(std::move(outcome));
//
// A void operation's alternative is std::monostate. When the winner threw, race throws that
// exception; a cancel of the racing task itself reaches both sides.
//
// both() runs two operations at once and waits for both, as when a file write on the blocking pool
// and the hashing of the next piece overlap:
//
//   auto [written, hashed] = co_await tolvenmark::rt::both(write_piece(...), hash_piece(...));
//
// Both start in the order given. When one threw, both throws that exception once the other ended.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/task.h"

namespace tolvenmark::rt {

template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Runs both on the current strand; yields 0 or 1, the index of the first to finish.
Task<std::size_t> race_erased(Task<void> first, Task<void> second);
// Runs both on the current strand until both have finished.
Task<void> both_erased(Task<void> first, Task<void> second);

template <typename T>
Task<void> race_side(Task<T> task, std::optional<RaceValue<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace();
  } else {
    out.emplace(co_await std::move(task));
  }
}

}  // namespace detail

template <typename A, typename B>
Task<std::variant<RaceValue<A>, RaceValue<B>>> race(Task<A> first, Task<B> second) {
  std::optional<RaceValue<A>> first_value;
  std::optional<RaceValue<B>> second_value;
  const std::size_t winner = co_await detail::race_erased(detail::race_side(std::move(first), first_value),
                                                          detail::race_side(std::move(second), second_value));
  if (winner == 0) co_return std::variant<RaceValue<A>, RaceValue<B>>(std::in_place_index<0>, std::move(*first_value));
  co_return std::variant<RaceValue<A>, RaceValue<B>>(std::in_place_index<1>, std::move(*second_value));
}

template <typename A, typename B>
Task<std::pair<RaceValue<A>, RaceValue<B>>> both(Task<A> first, Task<B> second) {
  std::optional<RaceValue<A>> first_value;
  std::optional<RaceValue<B>> second_value;
  co_await detail::both_erased(detail::race_side(std::move(first), first_value),
                               detail::race_side(std::move(second), second_value));
  co_return std::pair<RaceValue<A>, RaceValue<B>>(std::move(*first_value), std::move(*second_value));
}

}  // namespace tolvenmark::rt
