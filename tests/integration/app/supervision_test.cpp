// Connection supervision in virtual time: the start page's hand-over, the ready mark, the 30-second
// watchdog, the help page's generations and connection_action's checks.
#include <fmt/format.h>

#include "platform/runtime/watch.h"
#include "src/map_assets/map_assets.h"
#include "src/supervision/startup.h"
#include "src/url_policy/url_policy.h"
#include "src/windows/navigation_policy.h"
#include "src/windows/window_labels.h"
#include "tests/integration/app/harness.h"

namespace tolvenmark::testing {
namespace {

// Exercises connection supervision on a virtual clock. A start begins generation 1 on the local
// start page, and the page's start action moves main to the site as generation 2. A ready mark
// with a matching address and a valid time sets the phase to ready; otherwise the current
// generation's 30-second watchdog sends main to the local help page. Each connection gets a higher
// generation, and a watchdog that fires for a generation that is no longer current does nothing. A
// navigation that keeps the shown document hands supervision back to that document's generation
// and phase. The tests also cover the help page's retry and browser actions, connection_action's
// refusals, and the cancelling of pending map loads when a load starts in main.
class Supervision : public AppTest {};

TEST_F(Supervision, StartFromTheStartPageBeginsGenerationTwoAndAValidMarkMakesItReady) {
  // The mark is stamped with the current virtual time and the exact site address, so both checks
  // pass.
  site_marks_ready(ready_mark(clock.now_unix_ms(), site));
  start();
  auto outcome = invoke(windows::kMainWindow, "connection_action", R"({"action":"start"})");
  EXPECT_EQ(outcome->state, InvokeOutcome::State::resolved_json);
  // start resolves with JSON null at once; the move to the site and the ready check follow
  // asynchronously.
  EXPECT_EQ(outcome->json, "null");
  ASSERT_TRUE(wait_for_phase("ready"));
  EXPECT_EQ(main_url(), site);
  EXPECT_EQ(startup_state().generation, 2u);

  auto checked = events_named("ready-checked");
  ASSERT_EQ(checked.size(), 1u);
  // Each criterion is reported separately, so a failing mark shows which check failed.
  EXPECT_EQ(checked[0].details, R"({"addressMatches":true,"generation":2,"phase":"ready","timeValid":true})");
  ASSERT_FALSE(events_named("bootstrap-ready").empty());
  EXPECT_EQ(events_named("connection-started").back().details, R"({"generation":2})");

  // Both watchdogs later find nothing to do.
  ASSERT_TRUE(clock.wait_for_timers(2));
  // 31 s passes both deadlines; neither watchdog changes a ready connection or the shown page.
  app->advance(31s);
  settle();
  EXPECT_EQ(startup_state().phase, "ready");
  EXPECT_TRUE(events_named("connection-timeout").empty());
  EXPECT_EQ(main_url(), site);
}

TEST_F(Supervision, AStartPageThatNeverSendsStartTimesOutToTheHelpPage) {
  start();
  app->advance(29999ms);
  settle();
  EXPECT_EQ(startup_state().phase, "loading");
  // 29999 ms leaves the phase loading. The last millisecond lands exactly on the 30 s deadline, so
  // the timer fires at 30 s, not after it.
  app->advance(1ms);
  ASSERT_TRUE(app->pump_until([&] { return main_url() == local_page("index.html"); }));
  app->pump();

  auto timeouts = events_named("connection-timeout");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].details, R"({"generation":1})");
  // The help page's started and finished loads raise the generation by two; the phase stays.
  EXPECT_EQ(startup_state().phase, "timeout");
  EXPECT_EQ(startup_state().generation, 3u);
}

// One stale mark: whether the address lacks its trailing slash, how many milliseconds before the
// connection it was stamped, and the expected ready-checked details.
struct StaleMarkCase {
  const char* name;
  bool trailing_slash_missing;
  std::uint64_t earlier_by_ms;
  const char* details;
};

class StaleMark : public AppTest, public ::testing::WithParamInterface<StaleMarkCase> {};

TEST_P(StaleMark, DoesNotCountAndTheWatchdogTimesOut) {
  const auto& c = GetParam();
  // Dropping the last character gives the site address without its trailing slash, which must not
  // match.
  std::string page = c.trailing_slash_missing ? site.substr(0, site.size() - 1) : site;
  // A mark from the same millisecond is valid. One from 1 ms earlier predates generation 2 and
  // fails the time check.
  site_marks_ready(ready_mark(clock.now_unix_ms() - c.earlier_by_ms, page));
  start();
  invoke(windows::kMainWindow, "connection_action", R"({"action":"start"})");
  ASSERT_TRUE(app->pump_until([&] { return !events_named("ready-checked").empty(); }));
  EXPECT_EQ(events_named("ready-checked")[0].details, c.details);
  // A rejected mark leaves the phase loading instead of ending the connection.
  EXPECT_EQ(startup_state().phase, "loading");

  // The watchdog of generation 2 gives the page one more look, then times out.
  ASSERT_TRUE(clock.wait_for_timers(2));
  app->advance(30s);
  ASSERT_TRUE(wait_for_phase("timeout"));
  EXPECT_EQ(events_named("connection-timeout").back().details, R"({"generation":2})");
  // Two checks: the one after the load, and the watchdog's final look before timing out.
  EXPECT_EQ(events_named("ready-checked").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Supervision, StaleMark,
    ::testing::Values(
        StaleMarkCase{"TrailingSlashMissing", true, 0,
                      R"({"addressMatches":false,"generation":2,"phase":"loading","timeValid":true})"},
        StaleMarkCase{"OlderThanTheConnection", false, 1,
                      R"({"addressMatches":true,"generation":2,"phase":"loading","timeValid":false})"}),
    [](const ::testing::TestParamInfo<StaleMarkCase>& p) { return std::string(p.param.name); });

TEST_F(Supervision, TheHelpPageRaisesTheGenerationByTwoAndRetryBeginsANewConnection) {
  // null means the site sets no mark at all.
  site_marks_ready("null");
  start();
  // Navigating straight to the help page, without a timeout, sets phase help; its two loads take
  // the generation from 1 to 3.
  app->page_navigates(windows::kMainWindow, local_page("index.html"));
  app->pump();
  EXPECT_EQ(startup_state().generation, 3u);
  EXPECT_EQ(startup_state().phase, "help");

  auto retry = invoke(windows::kMainWindow, "connection_action", R"({"action":"retry"})");
  EXPECT_EQ(retry->json, "null");
  EXPECT_EQ(main_url(), site);
  // retry navigates main back to the site as a new connection, generation 4, in phase loading.
  EXPECT_EQ(startup_state().generation, 4u);
  EXPECT_EQ(startup_state().phase, "loading");
}

TEST_F(Supervision, BrowserFromTheHelpPageOpensTheTargetAndStaysOnThePage) {
  start();
  app->page_navigates(windows::kMainWindow, local_page("index.html"));
  app->pump();
  auto outcome = invoke(windows::kMainWindow, "connection_action", R"({"action":"browser"})");
  EXPECT_EQ(outcome->json, "null");
  // browser hands the site address to the system opener and leaves main on the help page.
  EXPECT_EQ(app->opened_urls(), std::vector<std::string>{site});
  EXPECT_EQ(main_url(), local_page("index.html"));

  // With an empty window label, the app-wide open_url request fails; the action rejects with its
  // own text, not the shell's message.
  app->fail_request("", "open_url", "no browser");
  auto failed = invoke(windows::kMainWindow, "connection_action", R"({"action":"browser"})");
  EXPECT_EQ(failed->state, InvokeOutcome::State::rejected);
  EXPECT_EQ(failed->json, "\"暂时无法打开浏览器\"");
}

TEST_F(Supervision, ConnectionActionIsRefusedFromTheWrongPageOrWindow) {
  start();
  ASSERT_TRUE(app->create_window({.label = std::string(windows::kLibraryWindow), .url = local_page("library.html")}));
  app->pump();
  const std::string refused = "\"此操作只用于本地连接帮助页\"";
  struct Case {
    std::string_view window;
    std::string page;  // navigated to first; empty: stays
    std::string args;
    std::string rejection;
  };
  // Accepted are only start on the start page and retry or browser on the help page, in main. So
  // here: action names are case-sensitive, start is refused on the help page, every action is
  // refused in the library window, and a missing argument fails decoding.
  const std::vector<Case> cases{
      {windows::kMainWindow, "", R"({"action":"retry"})", refused},
      {windows::kMainWindow, "", R"({"action":"browser"})", refused},
      {windows::kMainWindow, "", R"({"action":"reload"})", refused},
      {windows::kMainWindow, "", R"({"action":"START"})", refused},
      {windows::kMainWindow, local_page("index.html"), R"({"action":"start"})", refused},
      {windows::kLibraryWindow, "", R"({"action":"start"})", refused},
      {windows::kLibraryWindow, "", R"({"action":"retry"})", refused},
      {windows::kMainWindow, "", "{}", "\"command connection_action: argument action is missing\""},
  };
  for (const auto& c : cases) {
    // Cases share one app and run in order, so the help-page navigation also applies to the later
    // main case.
    if (!c.page.empty()) {
      app->page_navigates(c.window, c.page);
      app->pump();
    }
    auto outcome = invoke(c.window, "connection_action", c.args);
    EXPECT_EQ(outcome->state, InvokeOutcome::State::rejected) << c.window << " " << c.args;
    // Decoding errors come from the command layer, so only the mention of the argument is pinned,
    // not the full wording.
    if (c.rejection.starts_with("\"command")) {
      EXPECT_TRUE(outcome->json.find("action") != std::string::npos) << outcome->json;
    } else {
      EXPECT_EQ(outcome->json, c.rejection) << c.window << " " << c.args;
    }
  }
  // No refused call left a side effect: nothing was opened and no hand-over was recorded.
  EXPECT_TRUE(app->opened_urls().empty());
  EXPECT_TRUE(events_named("bootstrap-ready").empty());
}

TEST_F(Supervision, AStartWhoseNavigationFailsIsRecordedAndRejected) {
  start();
  app->fail_request(windows::kMainWindow, "navigate", "the webview is gone");
  auto outcome = invoke(windows::kMainWindow, "connection_action", R"({"action":"start"})");
  EXPECT_EQ(outcome->json, "\"暂时无法打开训练器\"");
  // The hand-over is still recorded once, and the failed navigation is recorded as its own event.
  EXPECT_EQ(events_named("bootstrap-ready").size(), 1u);
  EXPECT_EQ(events_named("initial-navigation-failed").size(), 1u);
}

TEST_F(Supervision, AStartedLoadInMainCancelsEveryActiveMapLoadAndAFinishedOneCancelsNothing) {
  start();
  auto assets = app->state<map_assets::MapAssets>();
  ASSERT_TRUE(assets);
  // The setter is registered as a pending map request; the watcher reads true once supervision
  // cancels that request.
  auto [setter, watcher] = rt::make_watch_cell();
  {
    // The request table is guarded by its lock, so it is filled while holding it.
    std::lock_guard lock(assets->requests.lock);
    assets->requests.table.emplace("00000000-0000-0000-0000-000000000001", std::move(setter));
  }
  auto main = app->get_webview_window(windows::kMainWindow);
  ASSERT_TRUE(main);
  // A finished load is passed straight to the handler and leaves the request running.
  supervision::on_page_load(*app, *main, local_page("startup.html"), shell::PageLoadEvent::finished);
  settle();
  EXPECT_FALSE(watcher.value());
  // The navigation to the site brings a started load, which cancels the request.
  app->page_navigates(windows::kMainWindow, site);
  app->pump();
  EXPECT_TRUE(watcher.value());
}

TEST_F(Supervision, AFinishedLoadOfAnotherOriginStartsNoReadyCheck) {
  start();
  auto main = app->get_webview_window(windows::kMainWindow);
  ASSERT_TRUE(main);
  // For another origin, no ready-check script is evaluated in main, and the load is recorded with
  // destination other.
  supervision::on_page_load(*app, *main, "https://elsewhere.example/", shell::PageLoadEvent::finished);
  settle();
  EXPECT_TRUE(app->window(windows::kMainWindow)->evaluated_scripts.empty());
  EXPECT_EQ(events().back().details, R"({"destination":"other","finished":true})");
}

// A navigation of main that ends without replacing the shown document (refused in a redirect, a
// response without content, a download) gives supervision back to that document's connection: its
// phase and generation, so the navigation's own watchdog does nothing.
struct KeptCase {
  const char* name;
  bool site_ready;          // the shown site marked itself ready before the navigation
  std::string_view phase;   // after the navigation's watchdog time
  bool times_out;           // the shown document's own watchdog still leads to the help page
};

class KeptDocument : public AppTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptDocument, ReturnsSupervisionToTheShownDocument) {
  const auto& c = GetParam();
  // A ready site gets a mark valid now; otherwise null, so the shown document stays loading.
  site_marks_ready(c.site_ready ? ready_mark(clock.now_unix_ms(), site) : "null");
  start();
  invoke(windows::kMainWindow, "connection_action", R"({"action":"start"})");
  if (c.site_ready) {
    ASSERT_TRUE(wait_for_phase("ready"));
  }
  ASSERT_TRUE(app->pump_until([&] { return main_url() == site; }));
  settle();
  ASSERT_TRUE(clock.wait_for_timers(2));
  // Snapshot of the shown document's phase, generation and target, compared after the kept
  // navigation.
  const auto shown = startup_state();

  // Ten seconds later the page follows a link of the site that ends without a document.
  app->advance(10s);
  settle();
  auto main = app->get_webview_window(windows::kMainWindow);
  ASSERT_TRUE(main);
  const std::string leaving = site + "?leaves";
  // The navigation policy must allow a same-site link, so the call is asserted true.
  ASSERT_TRUE(windows::on_main_navigation(*app, *url_policy::site_base_url(), leaving, shell::UserGesture::yes));
  supervision::on_page_load(*app, *main, leaving, shell::PageLoadEvent::started);
  // The started load opens a new generation, one above the shown document's.
  EXPECT_EQ(startup_state().generation, shown.generation + 1);
  // kept means the navigation ended without a document; supervision restores the snapshot and
  // records both generations.
  supervision::on_page_load(*app, *main, leaving, shell::PageLoadEvent::kept);
  EXPECT_EQ(startup_state().phase, shown.phase);
  EXPECT_EQ(startup_state().generation, shown.generation);
  EXPECT_EQ(startup_state().target, site);
  // With shown generation 2, for example, the details read generation 2 and left 3; the doubled
  // braces produce literal braces.
  EXPECT_EQ(events_named("connection-kept").back().details,
            fmt::format(R"({{"generation":{},"left":{}}})", shown.generation, shown.generation + 1));

  // The shown document's watchdog comes 30 s after its own start, the navigation's 10 s later.
  app->advance(21s);
  settle();
  // A loading document times out at its own deadline; a ready one is left alone.
  EXPECT_EQ(startup_state().phase, c.times_out ? "timeout" : shown.phase);
  // 46 s in total: the navigation's watchdog has fired too, for a generation that was left, and
  // changes nothing.
  app->advance(15s);
  settle();
  EXPECT_EQ(startup_state().phase, c.phase);
  EXPECT_EQ(events_named("connection-timeout").size(), c.times_out ? 1u : 0u);
  EXPECT_EQ(main_url(), c.times_out ? local_page("index.html") : site);

  // The next connection has a generation never given before.
  ASSERT_TRUE(windows::on_main_navigation(*app, *url_policy::site_base_url(), site, shell::UserGesture::no));
  // After a timeout, the help page's two loads raise the generation by two more. The new
  // connection must still exceed every generation given so far, including the abandoned
  // navigation's.
  EXPECT_GT(startup_state().generation, shown.generation + 1 + (c.times_out ? 2 : 0));
}

INSTANTIATE_TEST_SUITE_P(Supervision, KeptDocument,
                         ::testing::Values(KeptCase{"ReadySiteStaysReady", true, "ready", false},
                                           KeptCase{"LoadingSiteStillTimesOut", false, "timeout", true}),
                         [](const ::testing::TestParamInfo<KeptCase>& p) { return std::string(p.param.name); });

TEST_F(Supervision, AKeptNavigationAfterTheShownDocumentsWatchdogTimesItOutAtOnce) {
  site_marks_ready("null");
  start();
  invoke(windows::kMainWindow, "connection_action", R"({"action":"start"})");
  ASSERT_TRUE(app->pump_until([&] { return main_url() == site; }));
  settle();
  ASSERT_TRUE(clock.wait_for_timers(2));
  // At 20 s, the shown document's deadline is 10 s away.
  app->advance(20s);
  settle();
  auto main = app->get_webview_window(windows::kMainWindow);
  ASSERT_TRUE(main);
  const std::string leaving = site + "?slow";
  ASSERT_TRUE(windows::on_main_navigation(*app, *url_policy::site_base_url(), leaving, shell::UserGesture::no));
  supervision::on_page_load(*app, *main, leaving, shell::PageLoadEvent::started);
  // The shown document's watchdog fires while the navigation is under way, and finds another generation.
  app->advance(11s);
  settle();
  // The old watchdog finds the navigation's generation current and changes nothing, so the phase
  // stays loading.
  EXPECT_EQ(startup_state().phase, "loading");
  supervision::on_page_load(*app, *main, leaving, shell::PageLoadEvent::kept);
  // Once kept restores generation 2, its deadline has already passed, so the timeout follows at
  // once and main moves to the help page.
  ASSERT_TRUE(wait_for_phase("timeout"));
  ASSERT_TRUE(app->pump_until([&] { return main_url() == local_page("index.html"); }));
  EXPECT_EQ(events_named("connection-timeout").back().details, R"({"generation":2})");
}

}  // namespace
}  // namespace tolvenmark::testing
