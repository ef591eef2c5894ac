// Errors as values: every fallible operation returns Result<T>, whose error is a display text
// unless the module defines an error kind of its own and uses std::expected<T, Kind> directly.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tolvenmark {

template <typename T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace tolvenmark

// TM_TRY(expr): evaluates a std::expected; on error returns that error from the enclosing function,
// otherwise yields the value. TM_TRY_VOID for std::expected<void, E>.
#define TM_TRY(expr)                                                   \
  ({                                                                   \
    auto&& tm_try_result_ = (expr);                                    \
    if (!tm_try_result_) return std::unexpected(std::move(tm_try_result_).error()); \
    std::move(tm_try_result_).value();                                 \
  })

#define TM_TRY_VOID(expr)                                              \
  do {                                                                 \
    auto&& tm_try_result_ = (expr);                                    \
    if (!tm_try_result_) return std::unexpected(std::move(tm_try_result_).error()); \
  } while (0)

// The same inside a coroutine, which returns with co_return. A statement that declares `name`
// rather than an expression: g++ 12 cannot compile a co_return inside a statement expression. As
// everywhere in coroutines, name the awaited task in a statement of its own:
//   auto checking = check_library_caller(webview);
//   TM_CO_TRY_VOID(co_await std::move(checking));
#define TM_CO_TRY(name, expr)                                                                  \
  auto name##_tm_co_try_ = (expr);                                                             \
  if (!name##_tm_co_try_) co_return std::unexpected(std::move(name##_tm_co_try_).error()); \
  auto name = std::move(name##_tm_co_try_).value()

#define TM_CO_TRY_VOID(expr)                                                               \
  do {                                                                                     \
    auto tm_co_try_result_ = (expr);                                                       \
    if (!tm_co_try_result_) co_return std::unexpected(std::move(tm_co_try_result_).error()); \
  } while (0)
