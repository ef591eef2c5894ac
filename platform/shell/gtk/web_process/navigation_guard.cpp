// Loaded into every web process of the client: before the main frame's document request of a load
// (and each hop of its redirect chain) leaves, asks the window's navigation decision in the UI
// process and sends a refused request nowhere. Scripted navigations, meta refreshes and a frame moving the
// top document reach the UI process only after their request has gone; here they are caught before.
//
// The main frame's document request is the one the page names as its URL: the page's URI changes
// to a load's URL as the main frame's load starts, just before that load's first request, and a
// redirect of the main load answers the request for the page's current URL. Subresources and
// frames never change the page's URI.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/shell/gtk/web_process/gate_protocol.h"

namespace {

using namespace tolvenmark::shell::gtk;

// How long a question waits for its answer; an unanswered request is cancelled.
constexpr int kAnswerTimeoutMs = 10'000;

// The abstract socket name of the UI process's gate, from the initialisation data.
std::string gate_name;
int gate_fd = -1;

struct PageState {
  // The URL the page just took for a starting load: the next request, if it is for this URL.
  std::string starting;
  // The URL of the main load's latest request, whose redirect is the next hop.
  std::string chain;
};

int connect_gate() {
  if (gate_name.empty() || gate_name.size() + 1 > sizeof(sockaddr_un::sun_path)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, gate_name.data(), gate_name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + gate_name.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t written = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    sent += static_cast<std::size_t>(written);
  }
  return true;
}

// The answer line, or nothing when the gate is gone or does not answer in time.
std::optional<char> read_answer(int fd) {
  char line[2];
  std::size_t got = 0;
  while (got < sizeof line) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, kAnswerTimeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const ssize_t read = ::recv(fd, line + got, sizeof line - got, 0);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return std::nullopt;
    got += static_cast<std::size_t>(read);
  }
  if (line[1] != '\n' || (line[0] != gate::kSend && line[0] != gate::kCancel)) return std::nullopt;
  return line[0];
}

// Whether the window lets the request leave. A request that cannot be asked about is cancelled;
// a broken connection is opened again once, for a UI process that is still there.
bool ask(guint64 page, char kind, const char* uri) {
  std::string question = std::to_string(page) + ' ' + kind + ' ' + uri + '\n';
  if (question.size() > gate::kMaxQuestion || std::strchr(uri, '\n')) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (gate_fd < 0) gate_fd = connect_gate();
    if (gate_fd < 0) return false;
    if (write_all(gate_fd, question)) {
      if (auto answer = read_answer(gate_fd)) return *answer == gate::kSend;
    }
    // A late answer would be read as the next question's: the connection is not used again.
    ::close(gate_fd);
    gate_fd = -1;
  }
  return false;
}

PageState& state_of(WebKitWebPage* page) {
  return *static_cast<PageState*>(g_object_get_data(G_OBJECT(page), "tolvenmark-navigation"));
}

void on_page_uri(GObject* object, GParamSpec*, gpointer) {
  const char* uri = webkit_web_page_get_uri(WEBKIT_WEB_PAGE(object));
  state_of(WEBKIT_WEB_PAGE(object)).starting = uri ? uri : "";
}

// A refused request is sent nowhere (see kRefusedUri).
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  PageState& state = state_of(page);
  const char* raw_uri = webkit_uri_request_get_uri(request);
  const std::string uri = raw_uri ? raw_uri : "";
  const std::string starting = std::exchange(state.starting, std::string());
  char kind = 0;
  if (!redirected) {
    if (starting.empty() || starting != uri) return FALSE;
    kind = gate::kStart;
  } else {
    const char* from = webkit_uri_response_get_uri(redirected);
    if (state.chain.empty() || !from || state.chain != from) return FALSE;
    kind = gate::kRedirect;
  }
  state.chain = uri;
  if (!ask(webkit_web_page_get_id(page), kind, uri.c_str())) {
    webkit_uri_request_set_uri(request, gate::kRefusedUri);
    state.chain.clear();
  }
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(G_OBJECT(page), "tolvenmark-navigation", new PageState,
                         [](gpointer state) { delete static_cast<PageState*>(state); });
  g_signal_connect(page, "notify::uri", G_CALLBACK(on_page_uri), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  if (variant && g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING)) gate_name = g_variant_get_string(variant, nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
