// A loopback fixture server in a child process of its own, so that the benchmark process's CPU
// time (getrusage) is its two sides' only: the server's sending would otherwise be counted on both.
//
//   auto server = bench::ServerProcess::start([](test::FixtureServer& s) { s.script(...); });
//   ... server.url("/map.glb") ...
//
// Start it first thing in main, before this process has any thread: the child is forked.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "bench/support/paired_runs.h"
#include "tests/support/fixture_server.h"

namespace tolvenmark::bench {

class ServerProcess {
 public:
  using Script = std::function<void(test::FixtureServer&)>;

  static ServerProcess start(const Script& script, test::Tls tls = test::Tls::off) {
    int port_pipe[2], hold_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(hold_pipe) != 0) give_up("pipe failed");
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) give_up("fork failed");
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      ::close(port_pipe[0]);
      ::close(hold_pipe[1]);
      auto server = test::FixtureServer::start(tls);
      std::uint16_t port = 0;
      if (server) {
        script(**server);
        port = (*server)->port();
      } else {
        std::fprintf(stderr, "fixture server: %s\n", server.error().c_str());
      }
      (void)!::write(port_pipe[1], &port, sizeof port);
      ::close(port_pipe[1]);
      char byte;
      while (::read(hold_pipe[0], &byte, 1) > 0) {  // until the benchmark ends and the pipe closes
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port || port == 0)
      give_up("the fixture server did not start");
    ::close(port_pipe[0]);
    return ServerProcess(child, hold_pipe[1], port, tls);
  }

  ServerProcess(ServerProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        hold_(std::exchange(other.hold_, -1)),
        port_(other.port_),
        tls_(other.tls_) {}
  ServerProcess& operator=(ServerProcess&&) = delete;
  ~ServerProcess() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  std::string url(std::string_view path) const {
    return (tls_ == test::Tls::on ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
  }

 private:
  ServerProcess(pid_t pid, int hold, std::uint16_t port, test::Tls tls)
      : pid_(pid), hold_(hold), port_(port), tls_(tls) {}

  pid_t pid_;
  int hold_;
  std::uint16_t port_;
  test::Tls tls_;
};

// CPU time (user and system) this process has used so far, in milliseconds.
inline double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace tolvenmark::bench
