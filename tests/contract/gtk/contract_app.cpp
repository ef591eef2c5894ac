// The client as it ships, on the GTK shell, with the contract's probe: once setup has run, the probe
// connects to the driver's socket (TOLVENMARK_CONTRACT_SOCKET), says "hello PID" and answers one line
// per command line. A restart of the client starts this program again, which says hello anew.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime/runtime.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "src/context/app_context.h"
#include "src/main/context_thread.h"
#include "src/main/run_events.h"
#include "tests/contract/probe.h"

namespace {

using namespace tolvenmark;

bool send_line(int fd, std::string line) {
  line += '\n';
  for (std::size_t sent = 0; sent < line.size();) {
    auto n = ::write(fd, line.data() + sent, line.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Serves the driver's commands on a thread of its own; the probe's requests go to the main thread.
void serve_driver(std::shared_ptr<contract::Probe> probe, std::string socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::fprintf(stderr, "contract probe: cannot reach %s\n", socket_path.c_str());
    return;
  }
  if (!send_line(fd, "hello " + std::to_string(::getpid()))) return;
  std::string pending;
  char buffer[4096];
  while (true) {
    auto n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!send_line(fd, probe->handle(command))) return;
    }
  }
  ::close(fd);
}

}  // namespace

int main() {
  const char* socket_path = std::getenv("TOLVENMARK_CONTRACT_SOCKET");
  if (!socket_path) {
    std::fputs("contract_app: TOLVENMARK_CONTRACT_SOCKET is not set\n", stderr);
    return 2;
  }
  auto runtime = std::make_shared<rt::Runtime>();
  auto [shell_context, pages] =
      contract::counted(context::make_shell_context(main::build_context_on_own_thread(), runtime));
  auto builder = contract::client_builder([pages, path = std::string(socket_path)](shell::App& app) {
    std::thread(serve_driver, std::make_shared<contract::Probe>(app, pages), path).detach();
  });
  auto app = shell::gtk::build(std::move(builder), std::move(shell_context));
  if (!app) {
    std::fprintf(stderr, "contract_app: %s\n", app.error().c_str());
    return 1;
  }
  contract::quiet_update_check((*app)->app());
  (*app)->run(main::on_run_event);
  return 0;
}
