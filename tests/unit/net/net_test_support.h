// Helpers of the HTTP client tests: run a task to its end on a private io_context, and fetch a
// whole answer into one record that a test can compare.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>

#include "platform/net/http_client.h"

namespace tolvenmark::net::testing {

// Runs `task` on `io` until it and everything it started have finished.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

struct Fetched {
  std::optional<NetError> head_error;  // get() failed
  int status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> location;
  std::string body;                    // the bytes received, also before a body error
  std::optional<NetError> body_error;  // next_chunk() failed
};

inline asio::awaitable<Fetched> fetch(const HttpClient& client, std::string url, Headers headers = {}) {
  Fetched fetched;
  auto response = co_await client.get(std::move(url), std::move(headers));
  if (!response) {
    fetched.head_error = response.error();
    co_return fetched;
  }
  fetched.status = response->status();
  fetched.content_length = response->content_length();
  if (auto location = response->header("location")) fetched.location = std::string(*location);
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      fetched.body_error = chunk.error();
      break;
    }
    if (!*chunk) break;
    fetched.body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
  co_return fetched;
}

}  // namespace tolvenmark::net::testing
