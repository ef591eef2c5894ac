// An HTTP proxy on 127.0.0.1 for CONNECT, the way clients reach https origins through a proxy: it
// reads the CONNECT request, opens a TCP connection to the named host and port, answers 200 and
// then carries bytes both ways until either side closes. It can refuse instead (407 with a
// Proxy-Authenticate challenge, 502 as when the host cannot be reached). A plain http request in
// absolute form (what clients send a proxy for http origins) is sent on to its origin, one request
// to a connection.
//
//   auto proxy = ConnectProxy::start().value();
//   setenv("https_proxy", proxy->url().c_str(), 1);     // or the desktop's proxy settings
//   ... get(tls_server->url("/maps/a.glb")) ...
//   EXPECT_EQ(proxy->tunnels(), std::vector<std::string>{"127.0.0.1:<port>"});
//
// SilentServer accepts connections and never answers: a host that hangs every client it has.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tolvenmark::test {

// Makes GIO's proxy resolver the one that reads the environment (libproxy: http_proxy, https_proxy,
// "pac+" URLs of PAC files), whatever the desktop, and clears the proxy variables. Call it before
// anything in the program first asks GIO for its resolver, from a static initializer; yields true.
bool proxy_settings_from_environment();

class ConnectProxy {
 public:
  // Listens on 127.0.0.1 on a port the system chooses.
  static std::expected<std::unique_ptr<ConnectProxy>, std::string> start();
  ~ConnectProxy();  // closes every tunnel
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // 0 tunnels every CONNECT (the default); 407 or 502 refuses every later one with that status.
  void refuse_with(int status);
  // The target ("host:port") of every CONNECT the proxy was asked for, in order, refused ones too.
  std::vector<std::string> connects() const;
  // The targets of the tunnels that carried bytes from the client to the host.
  std::vector<std::string> tunnels() const;
  // Requests that were not CONNECT (plain http requests sent through the proxy), by their first line.
  std::vector<std::string> other_requests() const;

  struct State;

 private:
  ConnectProxy() = default;
  std::shared_ptr<State> state_;
};

class SilentServer {
 public:
  static std::expected<std::unique_ptr<SilentServer>, std::string> start();
  ~SilentServer();  // closes the connections it held
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  // Connections accepted so far.
  std::size_t accepted() const;

  struct State;

 private:
  SilentServer() = default;
  std::shared_ptr<State> state_;
};

}  // namespace tolvenmark::test
