// Navigation policy and page loads: the navigation and new-window hooks, and the controller's
// navigation events and the page-load hook derived from the engine's load events.
#include <algorithm>
#include <utility>

#include "platform/shell/gtk/bridge_scripts.h"
#include "platform/shell/gtk/gtk_window.h"
#include "platform/shell/gtk/web_process/gate_protocol.h"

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

// How long an announced navigation waits for its decision, and a navigation allowed at its decision
// for the web process's question about its request, in microseconds.
constexpr std::int64_t kAnnouncementLifetimeUs = 1'000'000;
// The page's own navigation decisions kept for the loads they belong to: a decision lasts until its
// load starts, however long the page holds it (a "leave this page?" prompt answered late), and only
// the newest are kept (frames are decided too, and most of theirs never start a load of the page).
constexpr std::size_t kPageActionsKept = 16;

// Takes the first entry of `recent` (a URL with the monotonic time it was noted) whose URL
// `matches`, among those noted within the lifetime; older entries are dropped unused.
template <typename Matches>
bool take_recent(std::vector<std::pair<std::string, std::int64_t>>& recent, Matches matches) {
  const std::int64_t oldest = g_get_monotonic_time() - kAnnouncementLifetimeUs;
  std::erase_if(recent, [oldest](const auto& entry) { return entry.second < oldest; });
  auto found = std::find_if(recent.begin(), recent.end(), [&](const auto& entry) { return matches(entry.first); });
  if (found == recent.end()) return false;
  recent.erase(found);
  return true;
}

void note_recent(std::vector<std::pair<std::string, std::int64_t>>& recent, std::string uri) {
  const std::int64_t now = g_get_monotonic_time();
  std::erase_if(recent, [oldest = now - kAnnouncementLifetimeUs](const auto& entry) { return entry.second < oldest; });
  recent.emplace_back(std::move(uri), now);
}

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// A move to another fragment of the shown document: it scrolls, no request leaves.
bool is_fragment_navigation(WebKitNavigationAction* action, const std::string& uri, const std::string& shown) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* method = webkit_uri_request_get_http_method(request);
  return uri.find('#') != std::string::npos && without_fragment(uri) == without_fragment(shown) &&
         (!method || std::string_view(method) == "GET") &&
         webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD &&
         webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
}

// Documents the engine makes without a request (about:blank, about:srcdoc): once allowed, one
// replaces the page at once, before the load start that would tell it from a frame's.
bool loads_without_request(std::string_view uri) { return uri.starts_with("about:"); }

struct HeldDecision {
  std::weak_ptr<GtkShellWindow> window;
  WebKitPolicyDecision* decision;
  std::string uri;
  std::optional<std::uint64_t> gesture;
};

}  // namespace

// The decision does not say whose it is: a frame's (a frame's own document made from its attribute,
// or a frame sent to a blank page) or the top document's. A top document without frames has none
// that it could be, so the decision is the page's and is decided now; otherwise it is a frame's as
// far as anything tells, and goes on as any the page's frames take.
void GtkShellWindow::decide_without_request(WebKitPolicyDecision* decision, std::string uri,
                                            std::optional<std::uint64_t> gesture) {
  auto* held = new HeldDecision{weak_from_this(), WEBKIT_POLICY_DECISION(g_object_ref(decision)), std::move(uri),
                                gesture};
  constexpr std::string_view kFrames = "String(window.length)";
  webkit_web_view_evaluate_javascript(
      view_, kFrames.data(), static_cast<gssize>(kFrames.size()), kBridgeWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<HeldDecision> taken(static_cast<HeldDecision*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string frames;
        if (value) {
          if (char* text = jsc_value_to_string(value)) {
            frames = text;
            g_free(text);
          }
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        auto self = taken->window.lock();
        const bool framed = frames != "0";
        if (!self || !self->alive() || framed) {
          if (self && self->alive()) self->note_page_action(taken->uri, taken->gesture);
          webkit_policy_decision_use(taken->decision);
        } else if (self->decide_start(taken->uri, self->spend_gesture(taken->gesture))) {
          self->decided_start_ = taken->uri;
          self->decided_at_action_.emplace_back(taken->uri, g_get_monotonic_time());
          webkit_policy_decision_use(taken->decision);
        } else {
          webkit_policy_decision_ignore(taken->decision);
        }
        g_object_unref(taken->decision);
      },
      held);
}

// The engine tells a user's gesture only with its navigation decision: a navigation decided later
// (the page's own, once its load is known to be the main frame's) keeps the gesture of its decision.
std::optional<std::uint64_t> GtkShellWindow::gesture_of(WebKitNavigationAction* action) const {
  if (!webkit_navigation_action_is_user_gesture(action) || user_inputs_ == 0) return std::nullopt;
  return user_inputs_;
}

UserGesture GtkShellWindow::spend_gesture(std::optional<std::uint64_t> gesture) {
  // Inputs are numbered in order: a request of an earlier input than the one spent comes too late.
  if (!gesture || *gesture <= gesture_spent_) return UserGesture::no;
  gesture_spent_ = *gesture;
  return UserGesture::yes;
}

bool GtkShellWindow::decide_navigation(const std::string& url, UserGesture gesture) {
  return !spec_.on_navigation || spec_.on_navigation(url, gesture);
}

// When the hook decides. WebKit asks the navigation decision for frames too and does not say which
// frame a decision is for, so the hook decides where a decision is known to be the main frame's:
// - a load the program asked for (navigate, reload, the first page), a link followed or a form
//   submitted in the top document (announced by the bridge's world just before), and each redirect
//   hop of the main frame's load, at the navigation decision, before the request leaves: a refused
//   one is never sent;
// - any other load of the top document (a script's navigation, a meta refresh, a frame moving the
//   top document) when the web process asks before the load's first request (or a hop's) leaves
//   (decide_document_request): a refused request is cancelled there. Without the web process's
//   extension, such a load is decided when the main frame's load starts: a refused one is stopped,
//   its response (should one come first) is dropped, and the page stays as it was.
// Either way the navigation begins (and the program's supervision with it) when the load starts,
// not when its response arrives.
gboolean GtkShellWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (!webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      return FALSE;
    }
    self->response_seen_ = true;
    if (std::exchange(self->awaiting_start_, false)) {
      const char* uri = webkit_uri_request_get_uri(
          webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
      self->begin_load(uri ? uri : "");
    }
    // A refused load that could not be stopped before its response: the response is dropped.
    if (!self->navigation_denied_) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw_uri ? raw_uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (webkit_navigation_action_is_redirect(action)) {
      // The main frame's provisional load reports each hop (the view's URI) before asking for it.
      if (!self->main_load_provisional_ || self->error_page_load_ || self->navigation_denied_ ||
          !gate::same_uri(uri, uri_of(view))) {
        return FALSE;
      }
      if (self->redirect_navigation(uri)) {
        self->decided_hop_ = uri;
        return FALSE;
      }
    } else if ((self->program_load_ && *self->program_load_ == uri) || self->take_announcement(uri)) {
      self->program_load_.reset();
      if (self->decide_start(uri, self->spend_gesture(self->gesture_of(action)))) {
        self->decided_start_ = uri;
        self->decided_at_action_.emplace_back(uri, g_get_monotonic_time());
        return FALSE;
      }
    } else if (loads_without_request(uri)) {
      self->decide_without_request(decision, uri, self->gesture_of(action));
      return TRUE;
    } else {
      // The page's own navigation (or a frame's): decided once its load is known to be the main
      // frame's, which is only ever after this decision.
      if (!is_fragment_navigation(action, uri, uri_of(view))) self->note_page_action(uri, self->gesture_of(action));
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  // A target=_blank link or a form aimed at a new window: never opened; the hook decides instead.
  webkit_policy_decision_ignore(decision);
  if (self->spec_.on_new_window) self->spec_.on_new_window(uri, self->spend_gesture(self->gesture_of(action)));
  return TRUE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (self->spec_.on_new_window) {
    self->spec_.on_new_window(uri ? uri : "", self->spend_gesture(self->gesture_of(action)));
  }
  return nullptr;
}

void GtkShellWindow::load(const std::string& uri) {
  program_load_ = uri;
  webkit_web_view_load_uri(view_, uri.c_str());
}

// The hook's decision of a new navigation. Its id and events are the new load's; the load's own
// state changes only when it starts (the load it supersedes still ends first).
bool GtkShellWindow::decide_start(const std::string& uri, UserGesture gesture) {
  if (!decide_navigation(uri, gesture)) return false;
  pending_navigation_id_ = ++last_navigation_id_;
  pending_gesture_ = gesture;
  auto handlers = controller_.navigation_starting_;
  for (auto& handler : handlers) handler({.navigation_id = pending_navigation_id_, .is_redirected = false});
  if (spec_.on_page_load) spec_.on_page_load(*this, uri, PageLoadEvent::started);
  return true;
}

bool GtkShellWindow::redirect_navigation(const std::string& uri) {
  if (!decide_navigation(uri, navigation_gesture_)) {
    navigation_denied_ = true;
    return false;
  }
  navigation_redirected_ = true;
  auto handlers = controller_.navigation_starting_;
  for (auto& handler : handlers) handler({.navigation_id = navigation_id_, .is_redirected = true});
  return true;
}

void GtkShellWindow::on_navigation_announced(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!self->alive() || !message || !jsc_value_is_string(message)) return;
  char* text = jsc_value_to_string(message);
  note_recent(self->announced_, text ? text : "");
  g_free(text);
}

bool GtkShellWindow::take_decided_at_action(const std::string& uri) {
  return take_recent(decided_at_action_, [&](const std::string& decided) { return decided == uri; });
}

std::optional<UserGesture> GtkShellWindow::take_page_action(const std::string& uri) {
  auto found = std::find_if(page_actions_.rbegin(), page_actions_.rend(),
                            [&](const PageAction& action) { return action.uri == uri; });
  if (found == page_actions_.rend()) return std::nullopt;
  const auto gesture = found->gesture;
  page_actions_.erase(std::next(found).base());
  return spend_gesture(gesture);
}

bool GtkShellWindow::latest_page_action_is(const std::string& uri) const {
  return !page_actions_.empty() && page_actions_.back().uri == uri;
}

void GtkShellWindow::note_page_action(std::string uri, std::optional<std::uint64_t> gesture) {
  page_actions_.push_back({.uri = std::move(uri), .gesture = gesture});
  if (page_actions_.size() > kPageActionsKept) page_actions_.erase(page_actions_.begin());
}

bool GtkShellWindow::take_announcement(const std::string& uri) {
  // The decision follows its announcement at once; one the page cancelled expires unused.
  return take_recent(announced_, [&](const std::string& announced) {
    return announced == uri || without_fragment(announced) == without_fragment(uri);
  });
}

bool GtkShellWindow::begin_load(const std::string& uri, bool stop_refused, std::optional<UserGesture> gesture) {
  load_uri_ = uri;
  if (!gesture) gesture = take_page_action(uri);
  if (!decide_start(uri, gesture.value_or(UserGesture::no))) {
    navigation_denied_ = true;
    if (stop_refused) webkit_web_view_stop_loading(view_);
    return false;
  }
  navigation_open_ = true;
  navigation_id_ = pending_navigation_id_;
  navigation_gesture_ = pending_gesture_;
  return true;
}

// The web process's question and the view's load events come on two channels, so the question may
// come before or after the view reports the load's start; the load is decided by whichever comes
// first, and once.
bool GtkShellWindow::decide_document_request(DocumentRequest kind, const std::string& uri) {
  if (!alive()) return true;
  // The engine's error page loads under the URL of the load that failed; its request is no
  // navigation. Any other request, also one that comes while the error page loads (the document
  // still shown, or another web process's, may navigate meanwhile), is decided like any other.
  if (!error_page_uri_.empty() && uri == error_page_uri_) return true;
  if (kind == DocumentRequest::redirect) {
    if (navigation_denied_) return false;
    // Not a load of the view's that it knows (a request that only looked like one): nothing to decide.
    if (!main_load_provisional_) return true;
    // The engine's layers may spell one URL two ways (an escaped unreserved character or not).
    if ((decided_hop_ && gate::same_uri(*decided_hop_, uri)) || gate::same_uri(load_uri_, uri)) return true;
    if (std::exchange(awaiting_start_, false)) return begin_load(uri, false);
    load_uri_ = uri;
    if (!redirect_navigation(uri)) return false;
    decided_hop_ = uri;
    return true;
  }
  // Decided at its navigation decision already; a refused one never comes this far. The question
  // may come late, from the web process of a load the view has left already.
  if (take_decided_at_action(uri)) return true;
  // A request that only looks like the main frame's (a fetch of an address the page gave itself
  // with history.pushState or a new fragment) follows no navigation decision: no navigation.
  if (main_load_provisional_) {
    if (awaiting_start_) {
      const auto gesture = take_page_action(uri);
      if (!gesture) return true;
      awaiting_start_ = false;
      return begin_load(uri, false, gesture);
    }
    if (load_uri_ == uri) return !navigation_denied_;
  } else if (uri == committed_uri_) {
    // A request for the shown document's own URL while nothing loads: it was allowed when it loaded.
    return true;
  }
  const auto gesture = take_page_action(uri);
  if (!gesture) return true;
  // A load the view has not reported yet: decided now, and taken up when it starts.
  const bool allowed = decide_start(uri, *gesture);
  queried_start_ = QueriedStart{.uri = uri, .allowed = allowed};
  return allowed;
}

void GtkShellWindow::on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->main_load_provisional_ || !std::exchange(self->awaiting_start_, false)) return;
  self->begin_load(uri_of(self->view_));
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const std::string uri = uri_of(view);
  switch (event) {
    case WEBKIT_LOAD_STARTED: {
      self->error_page_load_ = !self->error_page_uri_.empty() && uri == self->error_page_uri_;
      // Kept while the error page loads: its own request may be asked about after its start.
      if (!self->error_page_load_) self->error_page_uri_.clear();
      self->program_load_.reset();
      self->main_load_provisional_ = true;
      self->response_seen_ = false;
      self->navigation_redirected_ = false;
      self->navigation_error_.reset();
      self->navigation_denied_ = false;
      self->navigation_open_ = false;
      self->navigation_committed_ = false;
      self->awaiting_start_ = false;
      // Decided at its navigation decision just now: the view may still name the shown document (a
      // link the user clicked, whose request is then redirected before the view names it).
      const auto decided_uri = std::exchange(self->decided_start_, std::nullopt);
      const bool decided = decided_uri && (*decided_uri == uri || uri == self->committed_uri_);
      auto queried = std::exchange(self->queried_start_, std::nullopt);
      if (self->error_page_load_) return;
      if (decided) {
        self->load_uri_ = *decided_uri;
        self->navigation_open_ = true;
        self->navigation_id_ = self->pending_navigation_id_;
        self->navigation_gesture_ = self->pending_gesture_;
        return;
      }
      // The web process asked about this load's request already (the view names its URL only
      // later): the decision taken then holds.
      if (queried) {
        self->load_uri_ = queried->uri;
        self->navigation_denied_ = !queried->allowed;
        self->navigation_open_ = queried->allowed;
        if (queried->allowed) {
          self->navigation_id_ = self->pending_navigation_id_;
          self->navigation_gesture_ = self->pending_gesture_;
        }
        return;
      }
      // A load the page started: the view names its URL only just after this (still the shown
      // page's here), so it is decided as soon as it does; unless it is a load of the shown URL
      // itself (a reload), which the view never names anew: that is the load when the page's
      // latest navigation decision was for the shown URL, however long ago it came (a "leave this
      // page?" prompt holds a load between its decision and its start).
      if (uri == self->committed_uri_ && !self->latest_page_action_is(uri)) {
        self->awaiting_start_ = true;
        return;
      }
      self->begin_load(uri);
      return;
    }
    case WEBKIT_LOAD_REDIRECTED: {
      const auto hop = std::exchange(self->decided_hop_, std::nullopt);
      const bool decided = hop && gate::same_uri(*hop, uri);
      if (self->error_page_load_ || self->navigation_denied_ || decided) return;
      if (std::exchange(self->awaiting_start_, false)) {
        self->begin_load(uri);
      } else if (!self->redirect_navigation(uri)) {
        webkit_web_view_stop_loading(view);
      }
      return;
    }
    case WEBKIT_LOAD_COMMITTED:
      self->main_load_provisional_ = false;
      self->navigation_committed_ = true;
      self->committed_uri_ = uri;
      ++self->document_generation_;
      return;
    case WEBKIT_LOAD_FINISHED: {
      self->main_load_provisional_ = false;
      if (self->error_page_load_) {
        self->error_page_load_ = false;
        self->error_page_uri_.clear();
        return;
      }
      const std::string reported = self->failed_uri_.empty() ? uri : self->failed_uri_;
      self->failed_uri_.clear();
      // Failed before the view named it (a reload of the shown page that found no server).
      if (std::exchange(self->awaiting_start_, false) && !self->begin_load(reported)) return;
      if (!std::exchange(self->navigation_open_, false)) return;
      // No document of its own, nor the page for its failure, took the place of the one shown.
      const bool kept = !self->navigation_committed_ && self->error_page_uri_.empty();
      // Refused in a redirect: the page stays as it was.
      if (self->navigation_denied_) return self->keep_document(reported);
      // A load cancelled before any response (superseded by another, or stopped) never happened as
      // far as the page is concerned: it began, but it is no navigation that finished.
      if (!self->response_seen_ && self->navigation_error_ == web_error::kOperationCanceled) {
        return self->keep_document(reported);
      }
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
      // Answered with no content, or turned into a download.
      if (kept) return self->keep_document(reported);
      if (self->spec_.on_page_load) self->spec_.on_page_load(*self, reported, PageLoadEvent::finished);
      return;
    }
  }
}

void GtkShellWindow::keep_document(const std::string& uri) {
  // A newer navigation has been decided meanwhile: that one goes on, and is the one reported.
  if (pending_navigation_id_ != navigation_id_) return;
  if (spec_.on_page_load) spec_.on_page_load(*this, uri, PageLoadEvent::kept);
}

gboolean GtkShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                        gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (failing_uri) self->failed_uri_ = failing_uri;
  if (!self->navigation_denied_ && !self->navigation_error_) self->navigation_error_ = web_error_of(error);
  // A refused load shows nothing; any other failure shows the engine's error page. A request the
  // gate cancelled fails on its stand-in URL, which the view would otherwise be left showing,
  // whatever the window took the load for when it started.
  const bool cancelled_by_gate = failing_uri && std::string_view(failing_uri) == gate::kRefusedUri;
  if (self->navigation_denied_ || cancelled_by_gate) return TRUE;
  // Nor does a load that fails once the program has asked for another: the engine's error page
  // would be loaded over the newer load and cancel it.
  if (self->program_load_ && (!failing_uri || *self->program_load_ != failing_uri)) return TRUE;
  // The engine shows no error page for a cancelled or interrupted load.
  const bool shows_error_page =
      !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (!failing_uri || !shows_error_page) return FALSE;
  self->error_page_uri_ = failing_uri;
  if (self->spec_.failed_load_html.empty()) return FALSE;
  // The window's own page in place of the engine's: a load of its own under the failed URL, as the
  // engine's page would be.
  webkit_web_view_load_alternate_html(self->view_, self->spec_.failed_load_html.c_str(), failing_uri, nullptr);
  return TRUE;
}

gboolean GtkShellWindow::on_tls_failed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->navigation_error_) self->navigation_error_ = web_error::kCertificateIsInvalid;
  return FALSE;
}

}  // namespace tolvenmark::shell::gtk
