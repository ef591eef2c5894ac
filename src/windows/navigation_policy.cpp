#include "src/windows/navigation_policy.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/process_output.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/shell/app.h"
#include "src/runtime_log/runtime_log.h"
#include "src/supervision/startup.h"
#include "src/windows/window_labels.h"
#include "src/url_policy/url_policy.h"
#include "src/windows/hand_off_limit.h"

namespace tolvenmark::windows {

namespace {

void report(std::string_view prefix, const std::string& error) {
  stderr_line(std::string(prefix) + error);
}

// The hand-offs of this run: their limit, and the drops not recorded yet. Main thread only.
struct HandOffs {
  HandOffLimit limit;
  std::uint64_t unrecorded_drops = 0;
};

std::shared_ptr<HandOffs> hand_offs(shell::App& app) {
  if (auto existing = app.state<HandOffs>()) return existing;
  auto made = std::make_shared<HandOffs>();
  app.manage(made);
  return made;
}

// A page past the limit drops hand-offs by the hundred: they are recorded together, a span after the
// first of them, so that they do not crowd the runtime log. The span is counted from the drop, not
// from whenever a worker first runs the task.
rt::Task<void> record_drops_later(shell::App& app, std::shared_ptr<HandOffs> offs, clock::SteadyTime due) {
  co_await rt::sleep_until(due);
  (void)app.post([&app, offs] {
    runtime_log::record_event(app, kMainWindow, kHandOffsDroppedEvent,
                          runtime_log::Details().add("dropped", std::exchange(offs->unrecorded_drops, 0)));
  });
}

void open_externally(shell::App& app, const url::Url& url, shell::UserGesture gesture) {
  if (gesture == shell::UserGesture::no) {
    auto offs = hand_offs(app);
    const auto now = app.runtime().clock().now_steady();
    if (!offs->limit.admit(now)) {
      if (offs->unrecorded_drops++ == 0) {
        app.runtime().spawn_detached(record_drops_later(app, offs, now + HandOffLimit::kSpan));
      }
      return;
    }
  }
  if (auto opened = app.open_url(url.href()); !opened) report(kExternalOpenFailed, opened.error());
}

}  // namespace

bool on_main_navigation(shell::App& app, const url::Url& site, std::string_view url, shell::UserGesture gesture) {
  auto parsed = url::parse(url);
  const bool on_site = parsed && url_policy::is_same_origin(*parsed, site);
  const bool local_page = parsed && (url_policy::is_page(*parsed, url_policy::kHelpPage) ||
                                     url_policy::is_page(*parsed, url_policy::kStartupPage));
  const bool allowed = on_site || local_page;
  runtime_log::record_event(app, kMainWindow, "navigation-policy",
                        runtime_log::Details()
                            .add("destination", parsed ? url_policy::classify_page(*parsed) : url_policy::kClassOther)
                            .add("allowed", allowed));
  if (on_site) {
    supervision::begin_connection(app, *parsed);
    return true;
  }
  if (local_page) return true;
  if (parsed && url_policy::is_web_url(*parsed)) open_externally(app, *parsed, gesture);
  return false;
}

void on_new_window(shell::App& app, const url::Url& site, std::string_view url, shell::UserGesture gesture) {
  // Not recorded: a page may ask for windows by the hundred, which would push the start's events out
  // of the runtime log's ring. A site URL is recorded as the navigation of `main` it becomes, and the
  // hand-offs the limit drops are counted as a navigation's are.
  auto parsed = url::parse(url);
  if (!parsed) return;
  if (url_policy::is_same_origin(*parsed, site)) {
    if (auto main = app.get_webview_window(kMainWindow)) {
      if (auto navigated = main->navigate(parsed->href()); !navigated) report(kSiteOpenFailed, navigated.error());
    }
    return;
  }
  if (url_policy::is_web_url(*parsed)) open_externally(app, *parsed, gesture);
}

}  // namespace tolvenmark::windows
