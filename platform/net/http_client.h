// The HTTP client of the map library and the updater: one GET at a time per call, the answer's head
// first and then its body as a stream of chunks, each awaited on its own.
//
//   auto client = tolvenmark::net::HttpClient::create({.connect_timeout = 15s, .read_timeout = 30s});
//   net::Headers headers{{"Cache-Control", "no-cache"}};   // g++ 12: no braced list inside co_await
//   auto response = co_await client->get(url, std::move(headers));
//   if (!response) return fail(response.error().text);
//   while (auto chunk = co_await response->next_chunk()) {
//     if (!*chunk) break;                 // end of the body
//     consume(**chunk);                   // valid until the next call
//   }
//
// Redirects are not followed: a 3xx answer is a status like any other. There is no limit on the
// duration of a whole request; the read time-out bounds each wait for the next data instead. Each
// request takes the desktop's proxy for its URL (https through a CONNECT tunnel); the lookup of
// that proxy is bounded by the connect time-out.
// Cancelling the awaiting operation (a race, a cancel signal) aborts the transfer at once and
// closes its connection; so does dropping a Response whose body was not read to its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.h"

namespace tolvenmark::net {

namespace detail {
class Engine;
struct Transfer;
}  // namespace detail

struct NetError {
  enum class Kind {
    timeout,          // no proxy or no connection within the connect time-out, or no data within the read time-out
    network,          // any other failure of the connection (a proxy that refuses the tunnel included), the TLS
                      // handshake or the HTTP framing
    https_required,   // an https-only client was asked for another scheme
    invalid_request,  // a URL that does not parse, an unsupported scheme, a header with a line break
    cancelled,        // the awaiting operation was cancelled; the transfer is gone
  };
  Kind kind;
  std::string text;
};

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

enum class Schemes { http_and_https, https_only };

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  // The longest wait for the next data of an answer, its head included; every arrival starts it anew.
  std::chrono::milliseconds read_timeout{30'000};
  Schemes schemes = Schemes::http_and_https;
  // Trust this CA file instead of the system's trust store. Only tests set it, for their loopback servers.
  std::optional<std::filesystem::path> ca_file;
  std::string user_agent;
};

using Chunk = std::span<const std::byte>;

// An answer whose head has arrived. Move-only; not shared between tasks.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  const Headers& headers() const;
  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced Content-Length; empty for a chunked or close-delimited body.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body, an empty optional at its end. The span stays valid until the next
  // call or until the Response is gone. After an error or a cancel every further call fails.
  rt::Task<std::expected<std::optional<Chunk>, NetError>> next_chunk();
  // The same piece, the buffer itself handed over, for a reader that passes the bytes on to work
  // that outlives this call (a file write on the blocking pool) without copying them. Hand the
  // buffer back with reuse() once done: the next bytes then land in memory already touched.
  rt::Task<std::expected<std::optional<std::vector<std::byte>>, NetError>> next_buffer();
  void reuse(std::vector<std::byte> buffer);

 private:
  friend class HttpClient;
  Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);
  // Gives the transfer up: aborts it unless it is finished.
  void release();
  // Waits for the next bytes and moves them out of the inbox into `into` (whose old buffer becomes
  // the inbox's next one); false at the body's end.
  rt::Task<std::expected<bool, NetError>> take_next(std::vector<std::byte>& into);

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
};

// Thread-safe: any number of tasks on any threads may call get() at once. Transfers run on one
// background thread of the client; each Response keeps that thread alive until it is dropped.
class HttpClient {
 public:
  static std::expected<HttpClient, NetError> create(HttpSettings settings);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends a GET and waits for the answer's head. A status outside 200..299 is not an error.
  rt::Task<std::expected<Response, NetError>> get(std::string url, Headers headers = {}) const;

  const HttpSettings& settings() const;

 private:
  explicit HttpClient(std::shared_ptr<detail::Engine> engine);

  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace tolvenmark::net
