#include "tests/support/connect_proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

namespace tolvenmark::test {

namespace {

// read_head checks this before each recv, so a head without its blank line is dropped once more
// than this many bytes (plus up to one 4096-byte read) have arrived.
constexpr std::size_t kMaxRequestHead = 16 * 1024;

// The sockets and threads of one loopback listener. Stopping shuts every socket down, which ends
// each blocking accept, read and poll at once, and then joins the threads.
class Sockets {
 public:
  ~Sockets() { stop(); }

  // Binding port 0 lets the system choose, and getsockname reads the chosen port back. A failed
  // call leaves listener_ set, so stop still closes it.
  std::expected<void, std::string> listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return std::unexpected(fmt::format("listen: {}", std::strerror(errno)));
    port_ = ntohs(address.sin_port);
    return {};
  }

  std::uint16_t port() const { return port_; }

  // Runs `serve` on its own thread for every accepted connection.
  template <typename Serve>
  void accept_each(Serve serve) {
    // The loop retries EINTR and ECONNABORTED; any other error ends it, and that includes the one
    // accept4 returns once stop has shut the listener down.
    spawn([this, serve] {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        // The client is adopted before its thread exists, so stop can shut it down. When stopping
        // has begun, adopt has already closed it and the loop ends.
        if (!adopt(client)) return;
        spawn([serve, client] { serve(client); });
      }
    });
  }

  // Keeps `fd` to be shut down and closed on stop; false (and `fd` closed) when stopping already.
  bool adopt(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return false;
    }
    open_.insert(fd);
    return true;
  }

  // A second call returns at once. The shutdowns happen under the lock that adopt also takes, so
  // no socket can be adopted after them and be missed.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Threads may still be spawned until the accept loop has seen the shut-down listener.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (threads_.empty()) break;
        // The threads are joined outside the lock because they themselves take it in adopt and
        // spawn; holding it while joining would deadlock. Swapping and looping picks up threads
        // spawned while the earlier batch was being joined.
        threads.swap(threads_);
      }
      for (auto& thread : threads) thread.join();
      threads.clear();
    }
    // Closing waits until every thread has been joined, so no thread can still use a descriptor
    // number that the system might reuse. Once stopping_ is set, open_ no longer changes.
    for (int fd : open_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

 private:
  template <typename F>
  void spawn(F f) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(f));
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;        // guarded by mutex_
  std::set<int> open_;           // guarded by mutex_; closed only on stop
  std::vector<std::thread> threads_;  // guarded by mutex_
};

// Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
// SIGPIPE that would end the test process. The result is false on any error, or when send returns
// zero.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The request head up to its blank line, and whatever the client sent after it already.
struct Head {
  std::string text;
  std::string rest;
};

// Bytes that arrive after the blank line are kept in rest and not lost. For example "CONNECT a:1
// HTTP/1.1\r\n\r\nXY" gives text ending in the blank line and rest "XY". The result is nullopt
// when the peer closes or errors before the head ends.
std::optional<Head> read_head(int fd) {
  std::string received;
  std::array<char, 4096> buffer{};
  for (;;) {
    if (auto end = received.find("\r\n\r\n"); end != std::string::npos)
      return Head{received.substr(0, end + 4), received.substr(end + 4)};
    if (received.size() > kMaxRequestHead) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    received.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// "host:port" of a CONNECT target; the host may be a bracketed IPv6 literal.
std::optional<std::pair<std::string, std::string>> split_target(std::string_view target) {
  // rfind keeps the colons of an IPv6 host inside it: "[::1]:443" gives host "::1" and port "443".
  // A leading colon means an empty host and is rejected. The port is not checked here, so an empty
  // one goes on to getaddrinfo.
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string host(target.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, std::string(target.substr(colon + 1))};
}

int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Tries each resolved address in turn until one connects. The result is -1 when resolution fails
  // or none connects.
  for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 407:
      return "Proxy Authentication Required";
    case 502:
      return "Bad Gateway";
    default:
      return "Refused";
  }
}

}  // namespace

// Always true, so it can initialise a namespace-scope const bool and so run before the tests' own
// code.
bool proxy_settings_from_environment() {
  ::setenv("GIO_USE_PROXY_RESOLVER", "libproxy", 1);
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy"})
    ::unsetenv(name);
  return true;
}

// Shared by the ConnectProxy and, through a raw pointer, by its connection threads. The pointer
// stays valid because the destructor joins those threads before state_ is released.
struct ConnectProxy::State {
  Sockets sockets;
  mutable std::mutex mutex;
  int refusal = 0;                   // guarded by mutex
  std::vector<std::string> connects;  // guarded by mutex
  std::vector<std::string> tunnels;   // guarded by mutex
  std::vector<std::string> others;    // guarded by mutex

  void serve(int client);
  // A plain http request in absolute form, sent on to its origin with Connection: close.
  void forward(int client, std::string_view head, std::string rest);
  // Carries bytes both ways until either side closes; records the tunnel at its first client byte
  // when `target` is not empty.
  void relay(int client, int host, const std::string& target, std::string first_bytes);
  void note_tunnel(const std::string& target) {
    std::lock_guard lock(mutex);
    tunnels.push_back(target);
  }
};

void ConnectProxy::State::serve(int client) {
  auto head = read_head(client);
  if (!head) return;
  const std::string_view text = head->text;
  // The head up to its first CRLF is the request line. Anything that does not start with "CONNECT
  // " is recorded and forwarded as plain http.
  const std::string_view first_line = text.substr(0, text.find("\r\n"));
  if (!first_line.starts_with("CONNECT ")) {
    {
      std::lock_guard lock(mutex);
      others.emplace_back(first_line);
    }
    forward(client, text, std::move(head->rest));
    return;
  }
  std::string_view target = first_line.substr(8);
  target = target.substr(0, target.find(' '));
  int refusal = 0;
  {
    std::lock_guard lock(mutex);
    connects.emplace_back(target);
    // The refusal is read once per connection. A refuse_with call made while this request is being
    // handled therefore affects only later CONNECTs.
    refusal = this->refusal;
  }
  auto parts = split_target(target);
  // While refusing, no connection to the target is attempted, so the host never sees the request.
  const int host = refusal == 0 && parts ? connect_to(parts->first, parts->second) : -1;
  if (host < 0) {
    // A target that cannot be parsed or reached gets 502, the same answer a configured 502 refusal
    // gives.
    const int status = refusal != 0 ? refusal : 502;
    const std::string challenge = status == 407 ? "Proxy-Authenticate: Basic realm=\"loopback\"\r\n" : "";
    send_all(client, fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", status,
                                 reason_of(status), challenge));
    return;
  }
  if (!sockets.adopt(host)) return;
  if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  // rest holds what the client sent after the head without waiting for the 200, and relay delivers
  // it to the host first.
  relay(client, host, std::string(target), std::move(head->rest));
  ::shutdown(host, SHUT_RDWR);
}

void ConnectProxy::State::forward(int client, std::string_view head, std::string rest) {
  const std::string_view first_line = head.substr(0, head.find("\r\n"));
  const auto method_end = first_line.find(' ');
  const auto target_end = first_line.rfind(' ');
  constexpr std::string_view kScheme = "http://";
  std::string_view target = method_end < target_end ? first_line.substr(method_end + 1, target_end - method_end - 1)
                                                    : std::string_view();
  if (!target.starts_with(kScheme)) {
    send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  target.remove_prefix(kScheme.size());
  const auto path_at = target.find('/');
  const std::string_view authority = target.substr(0, path_at);
  // A URL without a path asks for "/".
  const std::string path(path_at == std::string_view::npos ? std::string_view("/") : target.substr(path_at));
  // An authority without an explicit port has no colon, so split_target fails and the client gets
  // 502.
  auto parts = split_target(authority);
  const int host = parts ? connect_to(parts->first, parts->second) : -1;
  if (host < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!sockets.adopt(host)) return;
  // The request in origin form, one to a connection.
  std::string sent = fmt::format("{} {}{}\r\n", first_line.substr(0, method_end), path, first_line.substr(target_end));
  // Copies the header lines up to the blank line. Connection, Proxy-Connection and Keep-Alive are
  // matched case-insensitively and dropped, and a single Connection: close takes their place, so
  // the origin closes after one reply and that close ends the relay.
  std::size_t at = first_line.size() + 2;
  while (at < head.size()) {
    const auto end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    const std::string_view line = head.substr(at, end - at);
    auto starts = [&](std::string_view name) {
      // The length test requires something after the header name, so only a real header line of
      // that name matches.
      return line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0;
    };
    if (!starts("connection:") && !starts("proxy-connection:") && !starts("keep-alive:")) {
      sent.append(line);
      sent.append("\r\n");
    }
    at = end + 2;
  }
  sent.append("Connection: close\r\n\r\n");
  sent.append(rest);
  // An empty target tells relay to record no tunnel for a forwarded request.
  if (send_all(host, sent)) relay(client, host, std::string(), std::string());
  ::shutdown(host, SHUT_RDWR);
}

void ConnectProxy::State::relay(int client, int host, const std::string& target, std::string first_bytes) {
  // noted starts true for an empty target, which keeps forwarded requests out of tunnels.
  // Pipelined first bytes count as the client's first byte.
  bool noted = target.empty();
  if (!first_bytes.empty()) {
    note_tunnel(target);
    noted = true;
    if (!send_all(host, first_bytes)) return;
  }
  std::array<char, 16 * 1024> buffer{};
  std::array<pollfd, 2> fds{{{client, POLLIN, 0}, {host, POLLIN, 0}}};
  for (;;) {
    // Waits with no timeout; stop's shutdown of either socket is what wakes it in the end.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        // One side is done: the tunnel ends, as proxies close both halves.
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(host, SHUT_RDWR);
        return;
      }
      // Index 0 is the client, so a tunnel is recorded only once the client has sent something
      // through it. A refused or unused CONNECT never appears in tunnels.
      if (i == 0 && !noted) {
        note_tunnel(target);
        noted = true;
      }
      if (!send_all(fds[1 - i].fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return;
    }
  }
}

std::expected<std::unique_ptr<ConnectProxy>, std::string> ConnectProxy::start() {
  // The constructor is private, which is why this uses new instead of make_unique.
  std::unique_ptr<ConnectProxy> proxy(new ConnectProxy());
  proxy->state_ = std::make_shared<State>();
  if (auto listening = proxy->state_->sockets.listen(); !listening) return std::unexpected(listening.error());
  State* state = proxy->state_.get();
  // After serve returns, the client socket is shut down so the peer sees the connection close. Its
  // descriptor is closed only in stop.
  state->sockets.accept_each([state](int client) {
    state->serve(client);
    ::shutdown(client, SHUT_RDWR);
  });
  return proxy;
}

ConnectProxy::~ConnectProxy() { state_->sockets.stop(); }

std::uint16_t ConnectProxy::port() const { return state_->sockets.port(); }
// The scheme is http because the CONNECT request itself travels in plain text even when the tunnel
// then carries TLS.
std::string ConnectProxy::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

// Setting 0 restores tunnelling for later CONNECTs.
void ConnectProxy::refuse_with(int status) {
  std::lock_guard lock(state_->mutex);
  state_->refusal = status;
}

std::vector<std::string> ConnectProxy::connects() const {
  std::lock_guard lock(state_->mutex);
  return state_->connects;
}

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lock(state_->mutex);
  return state_->tunnels;
}

std::vector<std::string> ConnectProxy::other_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->others;
}

struct SilentServer::State {
  Sockets sockets;
  std::mutex mutex;
  std::size_t accepted = 0;  // guarded by mutex
};

std::expected<std::unique_ptr<SilentServer>, std::string> SilentServer::start() {
  std::unique_ptr<SilentServer> server(new SilentServer());
  server->state_ = std::make_shared<State>();
  if (auto listening = server->state_->sockets.listen(); !listening) return std::unexpected(listening.error());
  State* state = server->state_.get();
  // The connection stays open, unread, until the server stops.
  state->sockets.accept_each([state](int) {
    // Counts each connection once, as soon as it is accepted; nothing is ever read from it.
    std::lock_guard lock(state->mutex);
    ++state->accepted;
  });
  return server;
}

// Shutting down the held connections during stop is what ends the wait of any client still hanging
// on one.
SilentServer::~SilentServer() { state_->sockets.stop(); }

std::uint16_t SilentServer::port() const { return state_->sockets.port(); }
std::string SilentServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

std::size_t SilentServer::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

}  // namespace tolvenmark::test
