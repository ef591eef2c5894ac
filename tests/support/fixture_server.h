// A scriptable HTTP/1.1 server on 127.0.0.1 for tests and benchmarks, plain or over TLS with a
// certificate made for this process. Each path answers from a script of replies, one reply per
// request in order, the last one repeating; an unscripted path answers 404.
//
//   auto server = FixtureServer::start(Tls::on).value();
//   server->script("/maps/a.glb", {Reply::with_status(503), Reply::ok(Body::pattern(1 << 20))});
//   client settings: .ca_file = FixtureServer::ca_file()
//   ... get(server->url("/maps/a.glb")) ...
//   EXPECT_EQ(server->requests().size(), 2u);
//
// Replies can misbehave on purpose: wait before the head or between chunks, stall, cut the
// connection, announce another length than they send, carry one wrong byte, or send a chunked or
// close-delimited body.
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
#include <utility>
#include <vector>

namespace tolvenmark::test {

// The bytes of a reply body, produced piece by piece so that a large body never sits in memory.
class Body {
 public:
  Body() = default;
  static Body text(std::string content);
  // `size` bytes of a fixed pseudo-random sequence; pattern_bytes gives the same bytes to compare.
  static Body pattern(std::uint64_t size);

  std::uint64_t size() const { return size_; }
  // Copies out.size() bytes starting at `offset`; the range must lie inside the body.
  void read(std::uint64_t offset, std::span<std::byte> out) const;

 private:
  std::shared_ptr<const std::string> text_;  // empty for a pattern body
  std::uint64_t size_ = 0;
};

// The bytes at [offset, offset + count) of every pattern body.
std::string pattern_bytes(std::uint64_t offset, std::size_t count);

enum class Framing {
  content_length,  // a Content-Length head field; the connection is kept open afterwards
  chunked,         // Transfer-Encoding: chunked, no Content-Length
  close,           // neither: the body ends when the server closes the connection
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // beside the framing fields
  Body body;
  Framing framing = Framing::content_length;
  // Announce this Content-Length instead of the body's size (one byte more or less than sent). A
  // reply whose announcement differs from what it sends closes the connection after it.
  std::optional<std::uint64_t> announced_length;
  // This byte of the body is sent altered.
  std::optional<std::uint64_t> wrong_byte_at;
  std::chrono::milliseconds head_delay{0};
  std::chrono::milliseconds chunk_delay{0};  // before every piece after the first
  std::size_t chunk_size = 64 * 1024;
  // After this many body bytes, send nothing more and hold the connection until the client leaves.
  std::optional<std::uint64_t> stall_after;
  // After this many body bytes, close the connection.
  std::optional<std::uint64_t> cut_after;
  // Close the connection after head_delay without answering at all.
  bool hang_up = false;

  static Reply ok(Body body);
  static Reply with_status(int status, std::string body = {});
  static Reply redirect(int status, std::string location);
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Tls { off, on };

class FixtureServer {
 public:
  // Listens on 127.0.0.1 on a port the system chooses.
  static std::expected<std::unique_ptr<FixtureServer>, std::string> start(Tls tls = Tls::off);
  ~FixtureServer();  // closes every connection, stalled ones included
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://…" followed by `path`.
  std::string url(std::string_view path) const;

  // Replaces the script of `path` (the request target without its query).
  void script(std::string path, std::vector<Reply> replies);
  std::vector<LoggedRequest> requests() const;

  std::size_t open_connections() const;
  // Waits until exactly `count` connections are open; false when `limit` passes first.
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const;

  // The PEM file of the test CA that signed the TLS server's certificate (for 127.0.0.1 and
  // localhost). Made once per process in a temporary directory; empty when it could not be made.
  static const std::filesystem::path& ca_file();

  struct State;

 private:
  FixtureServer() = default;
  std::shared_ptr<State> state_;
};

}  // namespace tolvenmark::test
