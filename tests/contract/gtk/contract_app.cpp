// The client as it ships, on the GTK shell, with the contract's probe: once setup has run, the probe
// connects to the driver's socket (TOLVENMARK_CONTRACT_SOCKET), says "hello PID" and answers one line
// per command line. A restart of the client starts this program again, which says hello anew. The
// probe notes every page's request for a new window as the engine raises it, before the shell's
// handler hands it to the program's hook (an emission hook of the signal runs before its handlers).
#include <webkit2/webkit2.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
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

std::uint64_t monotonic_ms() { return static_cast<std::uint64_t>(g_get_monotonic_time() / 1000); }

void note_request(gpointer probe, WebKitNavigationAction* action) {
  const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
  (*static_cast<std::shared_ptr<contract::Probe>*>(probe))->window_requested(uri ? uri : "", monotonic_ms());
}

// "create" (window.open): the navigation action is the signal's one argument.
gboolean on_create_emitted(GSignalInvocationHint*, guint count, const GValue* values, gpointer probe) {
  if (count >= 2) note_request(probe, static_cast<WebKitNavigationAction*>(g_value_get_boxed(&values[1])));
  return TRUE;
}

// "decide-policy" of the new-window kind (a link or a form aimed at a new window); the other kinds
// are navigations.
gboolean on_decide_policy_emitted(GSignalInvocationHint*, guint count, const GValue* values, gpointer probe) {
  if (count < 3 || g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  note_request(probe, webkit_navigation_policy_decision_get_navigation_action(decision));
  return TRUE;
}

// Main thread. The hooks stay for the whole process and keep the probe alive with them.
void note_window_requests(std::shared_ptr<contract::Probe> probe) {
  auto* kept = new std::shared_ptr<contract::Probe>(std::move(probe));
  const GType view = WEBKIT_TYPE_WEB_VIEW;
  g_signal_add_emission_hook(g_signal_lookup("create", view), 0, on_create_emitted, kept, nullptr);
  g_signal_add_emission_hook(g_signal_lookup("decide-policy", view), 0, on_decide_policy_emitted, kept, nullptr);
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
    auto probe = std::make_shared<contract::Probe>(app, pages);
    note_window_requests(probe);
    std::thread(serve_driver, probe, path).detach();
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
