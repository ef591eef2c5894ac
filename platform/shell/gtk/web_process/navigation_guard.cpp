// Loaded into every web process of the client: before the main frame's document request of a load
// (and each hop of its redirect chain) leaves, asks the window's navigation decision in the UI
// process and sends a refused request nowhere. Scripted navigations, meta refreshes and a frame moving the
// top document reach the UI process only after their request has gone; here they are caught before.
//
// The main frame's document request is the one the page names as its URL: the page's URI changes
// to a load's URL as the main frame's load starts, just before that load's first request, and a
// redirect of the main load answers the request for the page's current URL. Subresources and
// frames never change the page's URI. The page's URI also changes without a load (history.pushState,
// a new fragment), so a fetch of the page's new address is asked about too; the window knows it for
// what it is, a request that follows no navigation decision.
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <utility>

#include "platform/shell/gtk/web_process/gate_client.h"
#include "platform/shell/gtk/web_process/gate_protocol.h"
#include "platform/shell/gtk/web_process/raw_answers.h"

namespace {

using namespace tolvenmark::shell::gtk;

// The connection to the UI process's gate, whose socket path comes with the initialisation data.
gate::GateClient* client = nullptr;

struct PageState {
  // The URL the page just took for a starting load: the next request, if it is for this URL.
  std::string starting;
  // The URL of the main load's latest request, whose redirect is the next hop.
  std::string chain;
};

// Whether the window lets the request leave. A request that cannot be asked about is cancelled.
bool ask(guint64 page, char kind, const char* uri) { return client && client->ask(page, kind, uri); }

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
    if (starting.empty() || !gate::same_uri(starting, uri)) return FALSE;
    kind = gate::kStart;
  } else {
    const char* from = webkit_uri_response_get_uri(redirected);
    if (state.chain.empty() || !from || !gate::same_uri(state.chain, from)) return FALSE;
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
  raw_answer::attach_to_page(page);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  if (variant && g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING)) {
    // Lives as long as the web process.
    client = new gate::GateClient(g_variant_get_string(variant, nullptr), gate::kAnswerTimeoutMs);
  }
  raw_answer::attach_to_extension(extension);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
