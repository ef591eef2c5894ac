// Helpers of the HTTP client tests: run a task to its end on a private io_context, and fetch a
// whole answer into one record that a test can compare. A test takes them, and the fixture
// server's names it scripts answers with, by `using namespace testing;`.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "platform/net/http_client.h"
#include "tests/support/fixture_server.h"

namespace tolvenmark::net::testing {

using test::Body;
using test::FixtureServer;
using test::Reply;
using test::Tls;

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

// How the body is read: piece by piece through the client's own buffer, or taking each buffer
// over. The buffers taken are checked only at the end, after every other one was handed back for
// the client to receive into again, so a buffer still in use that the client wrote over shows.
enum class Reading { chunks, buffers };

// Awaited, when reading by chunks, after each chunk has been added to the record: a slow reader.
using AfterPiece = std::function<asio::awaitable<void>(const Fetched&)>;

inline asio::awaitable<Fetched> fetch(const HttpClient& client, std::string url, Headers headers = {},
                                      Reading reading = Reading::chunks, AfterPiece after_piece = {}) {
  Fetched fetched;
  auto response = co_await client.get(std::move(url), std::move(headers));
  if (!response) {
    fetched.head_error = response.error();
    co_return fetched;
  }
  fetched.status = response->status();
  fetched.content_length = response->content_length();
  if (auto location = response->header("location")) fetched.location = std::string(*location);
  if (reading == Reading::buffers) {
    std::vector<std::vector<std::byte>> kept;
    for (;;) {
      auto buffer = co_await response->next_buffer();
      if (!buffer) {
        fetched.body_error = buffer.error();
        break;
      }
      if (!*buffer) break;
      // Every other buffer is kept to the end; the others go back at once, their bytes copied first.
      kept.push_back(std::move(**buffer));
      if (kept.size() % 2 == 0) response->reuse(std::exchange(kept.back(), std::vector<std::byte>(kept.back())));
    }
    for (const auto& piece : kept) fetched.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    co_return fetched;
  }
  for (;;) {
    auto chunk = co_await response->next_chunk();
    if (!chunk) {
      fetched.body_error = chunk.error();
      break;
    }
    if (!*chunk) break;
    fetched.body.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    if (after_piece) co_await after_piece(fetched);
  }
  co_return fetched;
}

}  // namespace tolvenmark::net::testing
