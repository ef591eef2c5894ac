// A test's httplib server on a loopback port of its own, served on a thread of its own.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tolvenmark::test {

// Binds the server to the loopback port, alone: httplib's own socket options let a second server
// bind a port that another already listens on (SO_REUSEPORT), and the two then share its
// connections, so that a run beside another one on the same port would talk to both. Without them,
// the second bind fails and says so.
inline bool bind_alone(httplib::Server& server, int port) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // past connections' TIME_WAIT only
  });
  return server.bind_to_port("127.0.0.1", port);
}

// Serves a bound server on a thread of its own, returned once the server runs (or has ended): a stop
// asked for before it runs would be lost, and the thread would serve on and never be joined.
inline std::thread serve_after_bind(httplib::Server& server) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  while (!server.is_running() && !*ended) std::this_thread::yield();
  return thread;
}

}  // namespace tolvenmark::test
