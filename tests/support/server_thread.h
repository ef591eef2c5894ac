// A test's httplib server, served on a thread of its own.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tolvenmark::test {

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
