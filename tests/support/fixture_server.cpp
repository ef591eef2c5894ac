/*
 * Runs a scriptable HTTP/1.1 server on one background thread driven by a single asio io_context.
 * start builds the shared State, with an optional TLS context from the process-wide test
 * certificate and a loopback acceptor, then spawns accept_loop. Each accepted connection gets its
 * own coroutine, which reads a request head, asks State::take_reply for the next scripted reply
 * and logs the request, then writes it with respond, repeating while the connection may be kept.
 * The test thread reaches scripts, the log and the open-connection count only under State's mutex.
 * The destructor stops the loop and joins the thread before destroying the acceptor and the
 * suspended connections.
 */
#include "tests/support/fixture_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/test_certificate.h"

namespace tolvenmark::test {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A prime period, so that the pattern never lines up with power-of-two chunk sizes.
constexpr std::size_t kPatternPeriod = 65521;
// Cap on the buffer that collects a request head; a longer head makes async_read_until fail, and
// serve then drops the connection.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::string_view kLineEnd = "\r\n";
// The zero-size chunk and blank line that end a chunked body with no trailers.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Built once on first use, as a thread-safe function-local static; each byte is the top eight bits
// of a shift-and-xor generator's state after one step, so the table is the same in every run.
const std::string& pattern_table() {
  static const std::string table = [] {
    std::string bytes(kPatternPeriod, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x >> 24);
    }
    return bytes;
  }();
  return table;
}

// std::ranges::equal returns false for different lengths; the casts to unsigned char keep
// std::tolower away from negative values.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A trailing '\r' is stripped as well, in case a field line still carries it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Codes not listed still get a non-empty reason phrase, "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The request line needs two spaces: "GET /a?b=1 HTTP/1.1" gives method "GET" and target "/a?b=1",
// and the version is ignored. Header lines without a colon are skipped, and repeated names are
// kept in order.
std::optional<LoggedRequest> parse_request(std::string_view head) {
  LoggedRequest request;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto first = line.find(' ');
  // When the first space is missing, first + 1 wraps to 0, and the check below rejects the line
  // anyway.
  auto second = line.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
  while (!head.empty()) {
    auto end = head.find("\r\n");
    std::string_view field = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(trim(field.substr(0, colon))), std::string(trim(field.substr(colon + 1))));
  }
  return request;
}

// The test CA written to a fresh mkdtemp directory; ca_file stays empty when the certificate, the
// directory or the write fails, and the directory is removed when the static is destroyed at exit.
struct SharedCertificate {
  std::expected<TestCertificate, std::string> certificate = make_test_certificate();
  std::filesystem::path directory;
  std::filesystem::path ca_file;

  SharedCertificate() {
    if (!certificate) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvenmark-test-ca-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    directory = pattern;
    std::ofstream out(directory / "ca.pem", std::ios::binary);
    out << certificate->ca_pem;
    // ca_file is set only once the whole PEM has reached the file.
    if (out.flush()) ca_file = directory / "ca.pem";
  }
  ~SharedCertificate() {
    std::error_code ec;
    if (!directory.empty()) std::filesystem::remove_all(directory, ec);
  }
};

SharedCertificate& shared_certificate() {
  static SharedCertificate shared;
  return shared;
}

// Lets the templates shut down or close the TCP socket itself, with or without TLS above it.
tcp::socket& lowest(tcp::socket& socket) { return socket; }
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

}  // namespace

// The text sits behind a shared_ptr, so the Reply copies that take_reply makes share one string.
Body Body::text(std::string content) {
  Body body;
  body.size_ = content.size();
  body.text_ = std::make_shared<const std::string>(std::move(content));
  return body;
}

// No bytes are stored; read computes them from the offset alone.
Body Body::pattern(std::uint64_t size) {
  Body body;
  body.size_ = size;
  return body;
}

// A pattern body wraps around the table. For offset 65520 and 3 bytes: at = 65520, n = 1 copies
// the table's last byte, then at = 0, n = 2 copies its first two.
void Body::read(std::uint64_t offset, std::span<std::byte> out) const {
  if (text_) {
    std::memcpy(out.data(), text_->data() + offset, out.size());
    return;
  }
  const std::string& table = pattern_table();
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t at = static_cast<std::size_t>((offset + done) % kPatternPeriod);
    std::size_t n = std::min(out.size() - done, kPatternPeriod - at);
    std::memcpy(out.data() + done, table.data() + at, n);
    done += n;
  }
}

// Pattern bytes depend only on their offset, so a body just long enough to cover the range yields
// the same bytes as any larger pattern body.
std::string pattern_bytes(std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  Body::pattern(offset + count).read(offset, std::as_writable_bytes(std::span(bytes)));
  return bytes;
}

Reply Reply::ok(Body body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::with_status(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = Body::text(std::move(body));
  return reply;
}

// The body stays empty, size 0.
Reply Reply::redirect(int status, std::string location) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equal_ignoring_case(key, name)) return value;
  return std::nullopt;
}

// io, tls, acceptor and port are set before the thread starts and are not changed by it; the mutex
// guards scripts, log and open, which both threads touch.
struct FixtureServer::State {
  struct Script {
    std::vector<Reply> replies;
    std::size_t next = 0;
  };

  std::optional<asio::io_context> io;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Script, std::less<>> scripts;
  std::vector<LoggedRequest> log;
  std::size_t open = 0;

  // The query is dropped before the lookup, and the request is logged before it, so requests to
  // unscripted paths are logged too. With two replies scripted, requests one, two and three get
  // replies 0, 1 and 1. A copy is returned because the lock ends here.
  Reply take_reply(const LoggedRequest& request) {
    std::string_view path = request.target;
    path = path.substr(0, path.find('?'));
    std::lock_guard lock(mutex);
    log.push_back(request);
    auto it = scripts.find(path);
    if (it == scripts.end() || it->second.replies.empty()) return Reply::with_status(404, "not found");
    Script& script = it->second;
    const Reply& reply = script.replies[std::min(script.next, script.replies.size() - 1)];
    ++script.next;
    return reply;
  }

  // The count goes through long so that a delta of -1 applies; waiters are woken after the lock is
  // released.
  void count_connection(int delta) {
    {
      std::lock_guard lock(mutex);
      open = static_cast<std::size_t>(static_cast<long>(open) + delta);
    }
    changed.notify_all();
  }
};

namespace {

using State = FixtureServer::State;

// Counts a connection for as long as its coroutine frame exists, including frames destroyed while
// suspended when the io_context is reset.
struct CountedConnection {
  explicit CountedConnection(State& state) : state(state) { state.count_connection(+1); }
  ~CountedConnection() { state.count_connection(-1); }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
  State& state;
};

// Waits for `duration`, or until the client closes the connection or sends anything (which no
// well-behaved client does while an answer is still coming). True when the time passed.
template <typename Stream>
awaitable<bool> pause(Stream& stream, std::chrono::steady_clock::duration duration) {
  // An expiry of now plus max would overflow, so the endless wait uses the latest time point
  // instead.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (duration == std::chrono::steady_clock::duration::max())
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  else
    timer.expires_after(duration);
  std::array<char, 1> byte{};
  asio::error_code timer_error, read_error;
  // The || operator completes when either side does and cancels the other; both errors are
  // redirected, so a peer closing ends the read side instead of throwing.
  auto waited =
      co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)) ||
                stream.async_read_some(asio::buffer(byte), asio::redirect_error(asio::use_awaitable, read_error)));
  co_return waited.index() == 0;
}

template <typename Stream, typename Buffers>
awaitable<bool> send(Stream& stream, const Buffers& buffers) {
  // as_tuple turns a write error into false instead of an exception.
  auto [ec, n] = co_await asio::async_write(stream, buffers, asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

struct Plan {
  bool has_body;
  std::uint64_t total;
  bool keep;  // the connection can carry another request afterwards
  std::string head;
};

// No body for statuses below 200, 204, 304 or HEAD. framed means the client can find the body's
// end itself. For example, with content_length framing and announced_length one more than the
// size, framed is false, so Connection: close is added and the connection closes after the real
// bytes.
Plan plan_answer(const LoggedRequest& request, const Reply& reply) {
  Plan plan;
  plan.has_body = reply.status >= 200 && reply.status != 204 && reply.status != 304 && request.method != "HEAD";
  plan.total = plan.has_body ? reply.body.size() : 0;
  const std::uint64_t announced = reply.announced_length.value_or(plan.total);
  const bool framed = !plan.has_body || (reply.framing != Framing::close && announced == plan.total);
  const auto connection = request.header("Connection");
  plan.keep =
      framed && !reply.stall_after && !reply.cut_after && !(connection && equal_ignoring_case(*connection, "close"));

  plan.head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
  for (const auto& [name, value] : reply.headers) plan.head += fmt::format("{}: {}\r\n", name, value);
  if (plan.has_body && reply.framing == Framing::content_length)
    plan.head += fmt::format("Content-Length: {}\r\n", announced);
  if (plan.has_body && reply.framing == Framing::chunked) plan.head += "Transfer-Encoding: chunked\r\n";
  if (!plan.keep) plan.head += "Connection: close\r\n";
  plan.head += "\r\n";
  return plan;
}

// The size in hex: 65536 becomes "10000\r\n".
std::string chunk_size_line(std::size_t size) { return fmt::format("{:x}\r\n", size); }

// Sends one answer; true when the connection can carry another request.
template <typename Stream>
awaitable<bool> respond(Stream& stream, const LoggedRequest& request, const Reply& reply) {
  // A client that sends or closes during head_delay ends the answer. hang_up closes the TCP socket
  // directly, with no TLS close_notify.
  if (reply.head_delay.count() > 0 && !co_await pause(stream, reply.head_delay)) co_return false;
  if (reply.hang_up) {
    asio::error_code ignored;
    lowest(stream).close(ignored);
    co_return false;
  }

  const Plan plan = plan_answer(request, reply);
  const bool has_body = plan.has_body;
  const std::uint64_t total = plan.total;
  const bool keep = plan.keep;
  const std::string& head = plan.head;
  if (!co_await send(stream, asio::buffer(head))) co_return false;

  // chunk_size is held between 1 byte and 4 MiB; the piece buffer is never larger than the body,
  // which for an empty body means zero bytes.
  const std::size_t piece_size = std::clamp<std::size_t>(reply.chunk_size, 1, 4u << 20);
  std::vector<std::byte> piece(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, total)));
  std::uint64_t offset = 0;
  for (;;) {
    // Stall and cut are checked before the end-of-body test, so a limit equal to the body size
    // still stalls or cuts after the whole body, and a limit of 0 does so before any byte.
    if (reply.stall_after && offset >= *reply.stall_after) {
      // Waits until the client sends or leaves, then reports that the connection is not to be
      // reused.
      co_await pause(stream, std::chrono::steady_clock::duration::max());
      co_return false;
    }
    if (reply.cut_after && offset >= *reply.cut_after) {
      asio::error_code ignored;
      lowest(stream).close(ignored);
      co_return false;
    }
    if (offset >= total) break;
    // The delay comes only between pieces, never before the first.
    if (offset > 0 && reply.chunk_delay.count() > 0 && !co_await pause(stream, reply.chunk_delay)) co_return false;

    // Pieces stop at the stall or cut point, so exactly that many bytes go out. With 64 KiB pieces
    // and cut_after 100000, the pieces are [0, 65536) and [65536, 100000), then the close.
    std::uint64_t end = std::min<std::uint64_t>(total, offset + piece_size);
    if (reply.stall_after && *reply.stall_after > offset) end = std::min(end, *reply.stall_after);
    if (reply.cut_after && *reply.cut_after > offset) end = std::min(end, *reply.cut_after);
    const auto n = static_cast<std::size_t>(end - offset);
    reply.body.read(offset, std::span(piece).first(n));
    // XOR with a nonzero value always changes the byte.
    if (reply.wrong_byte_at && *reply.wrong_byte_at >= offset && *reply.wrong_byte_at < end)
      piece[*reply.wrong_byte_at - offset] ^= std::byte{0x5a};

    // size_line lives until the end of the iteration, past the send that refers to it; it is used
    // only for chunked bodies.
    std::string size_line = chunk_size_line(n);
    std::vector<asio::const_buffer> buffers;
    if (reply.framing == Framing::chunked && has_body) buffers.push_back(asio::buffer(size_line));
    buffers.push_back(asio::buffer(piece.data(), n));
    if (reply.framing == Framing::chunked && has_body) buffers.push_back(asio::buffer(kLineEnd));
    if (!co_await send(stream, buffers)) co_return false;
    offset = end;
  }
  // Only a chunked body gets the terminating chunk.
  if (has_body && reply.framing == Framing::chunked && !co_await send(stream, asio::buffer(kLastChunk)))
    co_return false;
  co_return keep;
}

// The TLS shutdown is bounded at 200 ms, so a client that never answers close_notify cannot hold
// the connection; the TCP shutdown and close follow in either case.
template <typename Stream>
awaitable<void> close_gracefully(Stream& stream) {
  if constexpr (std::is_same_v<Stream, asio::ssl::stream<tcp::socket>>) {
    // close_notify, so that a close-delimited body ends cleanly; the client need not answer it.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    asio::error_code a, b;
    co_await (stream.async_shutdown(asio::redirect_error(asio::use_awaitable, a)) ||
              timer.async_wait(asio::redirect_error(asio::use_awaitable, b)));
  }
  asio::error_code ignored;
  lowest(stream).shutdown(tcp::socket::shutdown_both, ignored);
  lowest(stream).close(ignored);
}

// Bytes read past the blank line stay in buffer for the next request; n - 4 drops the blank line
// from the parsed head. A read error, end of stream or an oversized head ends the connection.
template <typename Stream>
awaitable<void> serve(State& state, Stream& stream) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, kMaxRequestHead),
                                                   std::string_view("\r\n\r\n"),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto request = parse_request(std::string_view(buffer).substr(0, n - 4));
    buffer.erase(0, n);
    if (!request) co_return;
    Reply reply = state.take_reply(*request);
    if (!co_await respond(stream, *request, reply)) {
      // respond may already have closed the socket for hang_up or cut_after; only an open one is
      // closed gracefully.
      if (lowest(stream).is_open()) co_await close_gracefully(stream);
      co_return;
    }
  }
}

awaitable<void> serve_plain(State& state, tcp::socket socket) {
  CountedConnection counted(state);
  co_await serve(state, socket);
}

// The connection is counted before the handshake, so connections whose handshake fails are counted
// while they last.
awaitable<void> serve_tls(State& state, tcp::socket socket) {
  CountedConnection counted(state);
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *state.tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                              asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await serve(state, stream);
}

// Every connection is spawned detached on the same io_context, so all of them run on the server's
// one thread. Nagle's algorithm is disabled, so small heads and pieces go out at once. Other
// accept errors are skipped and accepting goes on.
awaitable<void> accept_loop(State& state) {
  for (;;) {
    auto [ec, socket] = co_await state.acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !state.acceptor->is_open()) co_return;
    if (ec) continue;
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (state.tls)
      asio::co_spawn(*state.io, serve_tls(state, std::move(socket)), asio::detached);
    else
      asio::co_spawn(*state.io, serve_plain(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Port 0 lets the system choose a port, which is read back after listen. Failures to load the
// certificate or to listen come back as messages instead of a server.
std::expected<std::unique_ptr<FixtureServer>, std::string> FixtureServer::start(Tls tls) {
  std::unique_ptr<FixtureServer> server(new FixtureServer());
  auto state = std::make_shared<State>();
  state->io.emplace(1);
  if (tls == Tls::on) {
    auto& shared = shared_certificate();
    if (!shared.certificate) return std::unexpected(shared.certificate.error());
    asio::error_code ec;
    state->tls.emplace(asio::ssl::context::tls_server);
    state->tls->use_certificate_chain(asio::buffer(shared.certificate->server_cert_pem), ec);
    if (!ec) state->tls->use_private_key(asio::buffer(shared.certificate->server_key_pem), asio::ssl::context::pem, ec);
    if (ec) return std::unexpected(fmt::format("test TLS context: {}", ec.message()));
  }
  asio::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.emplace(*state->io);
  state->acceptor->open(endpoint.protocol(), ec);
  if (!ec) state->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor->bind(endpoint, ec);
  if (!ec) state->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("fixture server cannot listen: {}", ec.message()));
  state->port = state->acceptor->local_endpoint().port();
  asio::co_spawn(*state->io, accept_loop(*state), asio::detached);
  // The raw pointer holds because the destructor joins this thread before state_ is released.
  state->thread = std::thread([raw = state.get()] { raw->io->run(); });
  server->state_ = std::move(state);
  return server;
}

// The order matters: the loop is stopped and the thread joined before the acceptor and io_context
// are destroyed, so no handler runs during teardown.
FixtureServer::~FixtureServer() {
  if (!state_) return;
  state_->io->stop();
  if (state_->thread.joinable()) state_->thread.join();
  state_->acceptor.reset();
  // Destroys the suspended connections, and with them their sockets, while the state still stands.
  state_->io.reset();
}

std::uint16_t FixtureServer::port() const { return state_->port; }

std::string FixtureServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "https" : "http", state_->port, path);
}

// Replacing a script starts it again from its first reply.
void FixtureServer::script(std::string path, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[std::move(path)] = State::Script{std::move(replies), 0};
}

// A copy taken under the lock, so it stays valid while the server keeps logging.
std::vector<LoggedRequest> FixtureServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::size_t FixtureServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

// The predicate is checked first, so the call returns at once when the count already matches.
bool FixtureServer::wait_for_open_connections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->open == count; });
}

// The first call creates the shared certificate and its file if start has not already.
const std::filesystem::path& FixtureServer::ca_file() { return shared_certificate().ca_file; }

}  // namespace tolvenmark::test
