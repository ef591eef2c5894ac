// Navigation policy and page loads: the navigation and new-window hooks, and the controller's
// navigation events and the page-load hook derived from the engine's load events.
#include "platform/shell/gtk/gtk_window.h"

namespace tolvenmark::shell::gtk {

namespace {

std::int32_t web_error_of(const GError* error) {
  if (!error) return web_error::kUnknown;
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
    return web_error::kOperationCanceled;
  }
  if (error->domain == WEBKIT_POLICY_ERROR) return web_error::kOperationCanceled;
  if (error->domain == G_RESOLVER_ERROR) return web_error::kHostNameNotResolved;
  if (error->domain == G_TLS_ERROR) return web_error::kCertificateIsInvalid;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED: return web_error::kCannotConnect;
      case G_IO_ERROR_TIMED_OUT: return web_error::kTimeout;
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE: return web_error::kServerUnreachable;
      case G_IO_ERROR_CONNECTION_CLOSED: return web_error::kConnectionAborted;
      case G_IO_ERROR_CANCELLED: return web_error::kOperationCanceled;
      default: break;
    }
  }
  return web_error::kUnexpectedError;
}

}  // namespace

bool GtkShellWindow::decide_navigation(const std::string& url) {
  return !spec_.on_navigation || spec_.on_navigation(url);
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || self->navigation_open_ ||
        self->error_page_load_) {
      return FALSE;
    }
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (self->begin_navigation(uri ? uri : "", self->navigation_redirected_)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  // A target=_blank link or a form aimed at a new window: never opened; the hook decides instead.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  webkit_policy_decision_ignore(decision);
  if (self->spec_.on_new_window) self->spec_.on_new_window(uri ? uri : "");
  return TRUE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (self->spec_.on_new_window) self->spec_.on_new_window(uri ? uri : "");
  return nullptr;
}

// WebKit tells a main-frame load apart from a frame's only once its response is in (the navigation
// decision is asked for frames too, and the view's URL changes only at commit). So the navigation
// hook decides there: a refused load's response is dropped and the page stays as it was. The
// request itself has been sent by then.
bool GtkShellWindow::begin_navigation(const std::string& uri, bool redirected) {
  if (!decide_navigation(uri)) {
    navigation_denied_ = true;
    return false;
  }
  navigation_open_ = true;
  navigation_id_ = ++last_navigation_id_;
  auto handlers = controller_.navigation_starting_;
  for (auto& handler : handlers) handler({.navigation_id = navigation_id_, .is_redirected = false});
  if (redirected) {
    for (auto& handler : handlers) handler({.navigation_id = navigation_id_, .is_redirected = true});
  }
  if (spec_.on_page_load) spec_.on_page_load(*this, uri, PageLoadEvent::started);
  return true;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->error_page_load_ = !self->error_page_uri_.empty() && uri_of(view) == self->error_page_uri_;
      self->error_page_uri_.clear();
      self->navigation_denied_ = false;
      self->navigation_open_ = false;
      self->navigation_redirected_ = false;
      self->navigation_error_.reset();
      return;
    case WEBKIT_LOAD_REDIRECTED:
      self->navigation_redirected_ = true;
      return;
    case WEBKIT_LOAD_COMMITTED:
      ++self->document_generation_;
      return;
    case WEBKIT_LOAD_FINISHED: {
      if (self->error_page_load_) {
        self->error_page_load_ = false;
        return;
      }
      if (self->navigation_denied_) return;
      const std::string uri = self->failed_uri_.empty() ? uri_of(view) : self->failed_uri_;
      self->failed_uri_.clear();
      // A load cancelled before any response (superseded by another, or stopped) never happened as
      // far as the page is concerned: it is no navigation.
      if (!self->navigation_open_ && self->navigation_error_ == web_error::kOperationCanceled) return;
      // A load that failed before any response (no server, a refused connection) was never decided.
      if (!self->navigation_open_ && !self->begin_navigation(uri, self->navigation_redirected_)) return;
      self->navigation_open_ = false;
      std::int32_t status = 0;
      if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
        if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
          status = static_cast<std::int32_t>(webkit_uri_response_get_status_code(response));
        }
      }
      NavigationCompleted completed{
          .navigation_id = self->navigation_id_,
          .is_success = !self->navigation_error_.has_value(),
          .web_error_status = self->navigation_error_.value_or(web_error::kUnknown),
          .http_status_code = status,
      };
      auto handlers = self->controller_.navigation_completed_;
      for (auto& handler : handlers) handler(completed);
      if (self->spec_.on_page_load) self->spec_.on_page_load(*self, uri, PageLoadEvent::finished);
      return;
    }
  }
}

gboolean GtkShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                        gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (failing_uri) self->failed_uri_ = failing_uri;
  if (!self->navigation_denied_ && !self->navigation_error_) self->navigation_error_ = web_error_of(error);
  // A refused load shows nothing; any other failure shows the engine's error page.
  if (self->navigation_denied_) return TRUE;
  // The engine shows no error page for a cancelled or interrupted load.
  const bool shows_error_page =
      !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (failing_uri && shows_error_page) self->error_page_uri_ = failing_uri;
  return FALSE;
}

gboolean GtkShellWindow::on_tls_failed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->navigation_error_) self->navigation_error_ = web_error::kCertificateIsInvalid;
  return FALSE;
}

}  // namespace tolvenmark::shell::gtk
