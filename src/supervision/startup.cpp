#include "src/supervision/startup.h"

#include "platform/json/reader.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/shell/app.h"
#include "src/map_assets/cancel_map_asset.h"
#include "src/page_script/page_script.h"
#include "src/recovery/recovery.h"
#include "src/runtime_log/runtime_log.h"
#include "src/url_policy/url_policy.h"

namespace tolvenmark::supervision {

using runtime_log::Details;
using runtime_log::record_event;

Startup::View Startup::view() const {
  std::lock_guard guard(lock);
  return View{target.href(), phase, generation, started_at_ms};
}

Result<Ready> read_ready_mark(std::string_view json_text) {
  static const auto record = json::Record<Ready>("Ready").field("at", &Ready::at).field("page", &Ready::page);
  return json::read(json_text, record);
}

std::uint64_t now_unix_ms(shell::App& app) { return app.runtime().clock().now_unix_ms(); }

namespace {

// Under the lock: a navigation leaves the shown document; the first since it was shown notes its
// connection (a navigation that superseded another's leaves the same document).
void leave_shown(Startup& startup) {
  if (startup.shown) return;
  startup.shown = Startup::Connection{startup.target, startup.phase, startup.generation, startup.started_at_ms};
}

std::uint64_t next_generation(Startup& startup) { return startup.generation = ++startup.last_generation; }

}  // namespace

void begin_connection(shell::App& app, const url::Url& url) {
  auto startup = app.state<Startup>();
  if (!startup) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(startup->lock);
    leave_shown(*startup);
    startup->target = url;
    generation = next_generation(*startup);
    startup->started_at_ms = now_unix_ms(app);
    startup->phase = kPhaseLoading;
  }
  record_event(app, windows::kMainWindow, "connection-started", Details().add("generation", generation));
  app.runtime().spawn_detached(connection_watchdog_task(app, generation));
}

namespace {

rt::Task<void> watch_connection(shell::App& app, std::uint64_t generation, clock::SteadyDuration wait) {
  co_await rt::sleep(wait);
  // One more look first: a mark that appeared after the load finished still counts.
  co_await check_page_ready(app, generation);
  (void)app.post([&app, generation] { on_connection_timeout(app, generation); });
}

}  // namespace

rt::Task<void> connection_watchdog_task(shell::App& app, std::uint64_t generation) {
  return watch_connection(app, generation, kConnectionTimeout);
}

namespace {

bool is_current_loading(const Startup& startup, std::uint64_t generation) {
  std::lock_guard guard(startup.lock);
  return startup.generation == generation && startup.phase == kPhaseLoading;
}

}  // namespace

rt::Task<void> check_page_ready(shell::App& app, std::uint64_t generation) {
  auto startup = app.state<Startup>();
  if (!startup || !is_current_loading(*startup, generation)) co_return;
  auto main = app.get_webview_window(windows::kMainWindow);
  if (!main) co_return;

  auto text =
      co_await page_script::evaluate_page_script(app, main, std::string(kReadyMarkExpression), kReadyCheckTimeout);
  if (!text) co_return;
  auto mark = read_ready_mark(*text);
  if (!mark) co_return;

  // The comparison runs even when the connection moved on meanwhile; only the phase change waits
  // for the generation to be the current one.
  std::lock_guard guard(startup->lock);
  const bool address_matches = mark->page == startup->target.href();
  const bool time_valid = mark->at >= startup->started_at_ms;
  if (startup->generation == generation && startup->phase == kPhaseLoading && address_matches && time_valid) {
    startup->phase = kPhaseReady;
  }
  record_event(app, windows::kMainWindow, "ready-checked",
               Details()
                   .add("generation", generation)
                   .add("phase", startup->phase)
                   .add("addressMatches", address_matches)
                   .add("timeValid", time_valid));
}

rt::Task<void> ready_check_task(shell::App& app, std::uint64_t generation) {
  co_await check_page_ready(app, generation);
}

void on_connection_timeout(shell::App& app, std::uint64_t generation) {
  auto startup = app.state<Startup>();
  if (!startup) return;
  {
    std::lock_guard guard(startup->lock);
    if (startup->generation != generation || startup->phase != kPhaseLoading) return;
    startup->phase = kPhaseTimeout;
  }
  auto main = app.get_webview_window(windows::kMainWindow);
  if (!main) return;
  record_event(app, windows::kMainWindow, "connection-timeout", Details().add("generation", generation));
  if (!main->navigate(url_policy::page_url(url_policy::kHelpPage).href())) {
    record_event(app, windows::kMainWindow, "help-navigation-failed");
  }
  // Also when the help page could not be shown: the dialog is then the only way out.
  recovery::open_recovery_dialog(app);
}

namespace {

// The navigation ended and the document shown before it stays: its connection is the current one
// again. Its generation is its own, so the navigation's watchdog finds another and does nothing.
void keep_shown(shell::App& app, Startup& startup) {
  std::uint64_t generation = 0;
  std::uint64_t left = 0;
  std::string phase;
  std::uint64_t deadline_ms = 0;
  {
    std::lock_guard guard(startup.lock);
    if (!startup.shown) return;
    left = startup.generation;
    phase = startup.shown->phase;
    deadline_ms = startup.shown->started_at_ms + std::chrono::milliseconds(kConnectionTimeout).count();
    startup.target = std::move(startup.shown->target);
    startup.phase = std::move(startup.shown->phase);
    startup.generation = generation = startup.shown->generation;
    startup.started_at_ms = startup.shown->started_at_ms;
    startup.shown.reset();
  }
  record_event(app, windows::kMainWindow, "connection-kept", Details().add("generation", generation).add("left", left));
  // A document still loading whose watchdog came while the navigation was under way (and so found
  // another generation) is decided now.
  if (phase == kPhaseLoading && now_unix_ms(app) >= deadline_ms) {
    app.runtime().spawn_detached(watch_connection(app, generation, clock::SteadyDuration::zero()));
  }
}

}  // namespace

void on_page_load(shell::App& app, shell::WebviewWindow& webview, std::string_view url, shell::PageLoadEvent event) {
  auto startup = app.state<Startup>();
  if (event == shell::PageLoadEvent::kept) {
    if (startup) keep_shown(app, *startup);
    return;
  }
  const bool finished = event == shell::PageLoadEvent::finished;
  record_event(app, webview.label(), "page-load",
               Details().add("destination", url_policy::classify_page(url)).add("finished", finished));

  // A finished load shows its document: the current connection is that document's.
  if (finished && startup) {
    std::lock_guard guard(startup->lock);
    startup->shown.reset();
  }
  if (url_policy::is_page(url, url_policy::kStartupPage)) {
    // Neither a help-page load nor a site load; only the cancel below applies.
  } else if (url_policy::is_page(url, url_policy::kHelpPage)) {
    if (startup) {
      std::lock_guard guard(startup->lock);
      if (!finished) leave_shown(*startup);
      next_generation(*startup);
      if (startup->phase != kPhaseTimeout) startup->phase = kPhaseHelp;
    }
  } else if (finished && startup && url_policy::is_same_origin(url, startup->site)) {
    std::uint64_t generation = 0;
    {
      std::lock_guard guard(startup->lock);
      generation = startup->generation;
    }
    app.runtime().spawn_detached(ready_check_task(app, generation));
  }

  if (!finished) map_assets::cancel_active_map_loads(app);
}

Result<void> connection_action(shell::App& app, shell::WebviewWindow& caller, std::string_view action) {
  auto current = caller.url();
  if (!current || caller.label() != windows::kMainWindow ||
      (action != "start" && action != "retry" && action != "browser")) {
    return fail(std::string(kNotForThisPage));
  }
  const std::string_view page = action == "start" ? url_policy::kStartupPage : url_policy::kHelpPage;
  if (!url_policy::is_page(*current, page)) return fail(std::string(kNotForThisPage));

  auto startup = app.state<Startup>();
  if (!startup) return fail(std::string(kNotForThisPage));
  std::string target;
  {
    std::lock_guard guard(startup->lock);
    target = startup->target.href();
  }

  if (action == "browser") {
    if (!app.open_url(target)) return fail(std::string(kBrowserFailed));
    return {};
  }
  if (action == "start") {
    record_event(app, windows::kMainWindow, "bootstrap-ready");
    if (!caller.navigate(target)) {
      record_event(app, windows::kMainWindow, "initial-navigation-failed");
      app.runtime().spawn_detached(recovery::recovery_task(app));
      return fail(std::string(kStartFailed));
    }
    return {};
  }
  if (!caller.navigate(target)) return fail(std::string(kRetryFailed));
  return {};
}

}  // namespace tolvenmark::supervision
