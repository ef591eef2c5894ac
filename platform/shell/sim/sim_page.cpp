// The page side of the simulated shell: scripted pages, navigations with the window's hooks and the
// controller's events, the page's own navigations and pop-ups, and page commands through the bridge.
#include <cstdio>

#include "platform/base/process_output.h"
#include "platform/shell/bridge.h"
#include "platform/shell/origins.h"
#include "platform/shell/sim/sim_app.h"
#include "platform/shell/sim/sim_window.h"

namespace tolvenmark::shell::sim {

namespace {

// The page side of one invoke: what the page's promise and channels receive.
class SimInvokeReply final : public InvokeReply {
 public:
  explicit SimInvokeReply(std::shared_ptr<InvokeOutcome> outcome) : outcome_(std::move(outcome)) {}
  // Records the destroying thread, so a test can check which thread released the page side of a
  // call.
  ~SimInvokeReply() override { outcome_->released_on = std::this_thread::get_id(); }
  void resolve_json(std::string json) override { settle(InvokeOutcome::State::resolved_json, std::move(json)); }
  // As on the desktop shell, the page is given the memory file itself and takes only a sealed one.
  void resolve_bytes(SealedBytes bytes) override {
    // A negative descriptor skips the seal check and resolves. A real but unsealed one rejects the
    // call with the unreadable-answer message instead.
    if (bytes.descriptor() >= 0 && !SealedBytes::is_sealed(bytes.descriptor())) {
      settle(InvokeOutcome::State::rejected, json_string(kRawAnswerUnreadable));
      return;
    }
    outcome_->bytes = std::move(bytes);
    settle(InvokeOutcome::State::resolved_bytes, {});
  }
  void reject_json(std::string json) override { settle(InvokeOutcome::State::rejected, std::move(json)); }
  void channel_message(std::uint64_t id, std::string json) override {
    outcome_->channel_messages.emplace_back(id, std::move(json));
  }

 private:
  // The first answer wins; a second is reported on stderr and ignored. Channel messages never
  // settle the call.
  void settle(InvokeOutcome::State state, std::string json) {
    if (outcome_->state != InvokeOutcome::State::pending) {
      stderr_line("simulated shell: a call was answered twice");
      return;
    }
    outcome_->state = state;
    outcome_->json = std::move(json);
  }
  std::shared_ptr<InvokeOutcome> outcome_;
};

// Expects a URL that starts with the local origin (the caller checks is_local_page_url) and keeps
// the rest as the path.
std::string url_path_of_local(std::string_view url) {
  url.remove_prefix(kLocalPageOrigin.size());
  return std::string(url);
}

}  // namespace

const PageScript* SimApp::page_for(std::string_view url) const {
  const PageScript* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [key, script] : pages_) {
    if (url == key) return &script;
    if (url.starts_with(key) && key.size() >= best_length) {
      best = &script;
      best_length = key.size();
    }
  }
  return best;
}

void SimApp::navigate_now(const std::shared_ptr<SimWindow>& window, std::string url, UserGesture gesture) {
  if (window->closed) return;
  auto& hook = window->spec.on_navigation;
  if (hook && !hook(url, gesture)) return;  // refused: the page stays where it was

  // Recorded only after the hook lets the URL through, so a refused navigation never appears in
  // requested_urls().
  record_request(url);
  // A redirect hop reuses this id, so both starting events and the completion share it.
  auto id = ++next_navigation_id_;
  auto starting = [&](bool redirected) {
    NavigationStarting event{id, redirected};
    for (auto& handler : window->controller.navigation_starting) (void)handler(event);
  };
  starting(false);

  const PageScript* page = page_for(url);
  if (page && page->redirect_to) {
    std::string target = *page->redirect_to;
    // The redirect target goes through the same hook, always as a navigation without a user
    // gesture.
    if (hook && !hook(target, UserGesture::no)) {
      // The load started and ended in its redirect: the page stays where it was.
      if (window->spec.on_page_load) {
        window->spec.on_page_load(*window, url, PageLoadEvent::started);
        if (!window->closed) window->spec.on_page_load(*window, url, PageLoadEvent::kept);
      }
      NavigationCompleted event{id, false, web_error::kOperationCanceled, std::unexpected(kE_NOINTERFACE)};
      for (auto& handler : window->controller.navigation_completed) (void)handler(event);
      return;
    }
    record_request(target);
    starting(true);
    url = std::move(target);
    // Only one hop is followed: the target's own redirect_to is not consulted.
    page = page_for(url);
  }

  // Only the start is reported. The old document, its URL and its unanswered evaluations stay.
  if (page && page->never_answers) {
    if (window->spec.on_page_load) window->spec.on_page_load(*window, url, PageLoadEvent::started);
    return;
  }

  // The old document goes, and with it every evaluation it never answered.
  window->drop_pending_evaluations();
  window->current_url = url;
  // Reset first so a non-local URL leaves no served page from the previous document.
  window->last_served.reset();
  if (is_local_page_url(url)) window->last_served = context_.pages->serve(url_path_of_local(url));

  if (window->spec.on_page_load) window->spec.on_page_load(*window, url, PageLoadEvent::started);
  // The started hook may close the window or navigate it elsewhere. This load is then abandoned:
  // no finished event, no completion, no on_loaded.
  if (window->closed || window->current_url != url) return;
  if (window->spec.on_page_load) window->spec.on_page_load(*window, url, PageLoadEvent::finished);

  bool failed = page && page->load_fails;
  Fallible<std::int32_t> status = std::unexpected(kE_NOINTERFACE);
  // With no script the status is 200. A script's http_status is used when set; when unset, the
  // status is the kE_NOINTERFACE error.
  if (!page || page->http_status) status = page ? *page->http_status : 200;
  NavigationCompleted done{id, !failed, failed ? web_error::kCannotConnect : web_error::kUnknown, status};
  for (auto& handler : window->controller.navigation_completed) (void)handler(done);

  // on_loaded runs last, after every completion handler, and only if the window is still open.
  if (page && page->on_loaded && !window->closed) page->on_loaded(*this, window->label());
}

// A key given twice replaces its script rather than adding a second entry.
void SimApp::script_page(std::string url_or_prefix, PageScript script) {
  for (auto& [key, existing] : pages_) {
    if (key == url_or_prefix) {
      existing = std::move(script);
      return;
    }
  }
  pages_.emplace_back(std::move(url_or_prefix), std::move(script));
}

// Deferred, so the navigation happens on a later pump rather than inside this call. An unknown
// label is ignored, and so is a failed defer.
void SimApp::page_navigates(std::string_view label, std::string url, UserGesture gesture) {
  if (auto window = find_window(label)) {
    (void)defer(
        [this, window, url = std::move(url), gesture]() mutable { navigate_now(window, std::move(url), gesture); });
  }
}

void SimApp::page_opens_window(std::string_view label, std::string url, UserGesture gesture) {
  auto window = find_window(label);
  if (!window) return;
  (void)defer([window, url = std::move(url), gesture] {
    // The window may close before the job runs; the closed check then skips the hook.
    if (!window->closed && window->spec.on_new_window) window->spec.on_new_window(url, gesture);
  });
}

// The outcome is returned at once and fills in as the reply is called, now or on later pumps. An
// unknown label is rejected at once without reaching any handler.
std::shared_ptr<const InvokeOutcome> SimApp::invoke(std::string_view label, std::string command,
                                                    std::string args_json) {
  auto outcome = std::make_shared<InvokeOutcome>();
  auto window = find_window(label);
  if (!window) {
    outcome->state = InvokeOutcome::State::rejected;
    outcome->json = json_string("no window labelled " + std::string(label));
    return outcome;
  }
  InvokeRequest request{
      .command = std::move(command),
      .args_json = std::move(args_json),
      .origin = {.window_label = window->label(), .webview_label = window->label(), .page_url = window->current_url},
  };
  handle_invoke(*this, builder_.command_handler(), window, std::move(request),
                std::make_shared<SimInvokeReply>(outcome));
  return outcome;
}

std::vector<std::string> SimApp::requested_urls() const {
  std::lock_guard lock(mutex_);
  return requested_urls_;
}

void SimApp::record_request(std::string url) {
  std::lock_guard lock(mutex_);
  requested_urls_.push_back(std::move(url));
}

}  // namespace tolvenmark::shell::sim
