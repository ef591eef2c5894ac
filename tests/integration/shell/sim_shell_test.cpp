// The simulated shell behaves as a browser shell would: hooks in a browser's order, evaluations
// answered, held or dropped, dialogs answered on their own thread, requests from other threads
// served by the main loop, time on the runtime's virtual clock.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/runtime/time.h"
#include "platform/shell/main_thread.h"
#include "src/windows/window_labels.h"
#include "tests/integration/shell/fixture.h"
#include "tests/support/eventually.h"

namespace tolvenmark::shell::sim::testing {
namespace {

// Fixture that starts the app with a default builder and no command handler, for tests of the
// shell itself.
class SimShell : public SimShellTest {
 protected:
  void SetUp() override { start(AppBuilder{}); }

  // A window whose hooks and controller handlers write what happens into `log`.
  std::shared_ptr<WebviewWindow> open_logged(std::function<bool(std::string_view)> allow) {
    WindowSpec spec;
    // Logs each decision and returns what `allow` says, so a test can refuse navigations.
    spec.on_navigation = [this, allow](std::string_view url, UserGesture) {
      log.push_back("decide " + std::string(url));
      return allow(url);
    };
    spec.on_page_load = [this](WebviewWindow&, std::string_view url, PageLoadEvent event) {
      log.push_back(std::string(event == PageLoadEvent::started ? "started " : "finished ") + std::string(url));
    };
    spec.on_new_window = [this](std::string_view url, UserGesture) { log.push_back("new-window " + std::string(url)); };
    auto window = open(windows::kMainWindow, local_page("startup.html"), std::move(spec));
    // The controller handlers are attached after the window's first load. In these tests the next
    // navigation reports id 2.
    auto attached = window->with_controller([this](BrowserController& controller) {
      (void)controller.add_navigation_starting([this](const NavigationStarting& event) {
        log.push_back("navigation-started " + std::to_string(*event.navigation_id) +
                      (*event.is_redirected ? " redirected" : ""));
        // Success code returned from each controller handler.
        return kS_OK;
      });
      (void)controller.add_navigation_completed([this](const NavigationCompleted& event) {
        log.push_back("navigation-completed " + std::to_string(*event.navigation_id) +
                      (*event.is_success ? " ok " : " failed ") +
                      (event.http_status_code ? std::to_string(*event.http_status_code) : "no-status"));
        return kS_OK;
      });
    });
    EXPECT_TRUE(attached);
    // Drops anything logged while attaching, so each test sees only its own navigation.
    log.clear();
    return window;
  }

  std::vector<std::string> log;
};

TEST_F(SimShell, TheFirstPageIsServedFromTheLocalOriginWithItsPolicy) {
  open(windows::kMainWindow, local_page("startup.html"));
  auto main = app->window(windows::kMainWindow);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, local_page("startup.html"));
  ASSERT_TRUE(main->last_served);
  EXPECT_EQ(main->last_served->content_type, "text/html");
  EXPECT_TRUE(main->last_served->content_security_policy);
  // The served body must equal the embedded page for /startup.html, as well as carrying an HTML
  // type and a policy.
  EXPECT_EQ(*context->pages.get("/startup.html"),
            std::string(main->last_served->body.begin(), main->last_served->body.end()));
}

TEST_F(SimShell, NavigationsRunTheHooksInTheOrderOfABrowser) {
  auto window = open_logged([](std::string_view) { return true; });
  // The page is scripted at the site root with status 404, and the navigation below to /trainer/
  // on that site reports that status.
  app->script_page("https://site.example/", {.http_status = 404});
  ASSERT_TRUE(window->navigate("https://site.example/trainer/"));
  // navigate returns before any hook runs; everything happens on the pump.
  EXPECT_TRUE(log.empty()) << "a navigation starts after the request returns";
  app->pump();
  // A 404 still completes as "ok": success here means the page loaded, whatever the status.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "decide https://site.example/trainer/",
                     "navigation-started 2",
                     "started https://site.example/trainer/",
                     "finished https://site.example/trainer/",
                     "navigation-completed 2 ok 404",
                 }));
}

TEST_F(SimShell, ARefusedNavigationLeavesThePageWhereItWas) {
  // Allows only tolvenmark: URLs, so the https navigation is refused.
  auto window = open_logged([](std::string_view url) { return url.starts_with("tolvenmark:"); });
  app->page_navigates(windows::kMainWindow, "https://elsewhere.example/");
  app->pump();
  // A refused navigation gets no starting event and no load events, and the URL does not change.
  EXPECT_EQ(log, std::vector<std::string>{"decide https://elsewhere.example/"});
  EXPECT_EQ(*window->url(), local_page("startup.html"));
}

TEST_F(SimShell, ARedirectIsDecidedAgainAndReportedAsRedirected) {
  auto window = open_logged([](std::string_view) { return true; });
  // The redirect target is decided again, then reported under the same navigation id with the
  // redirected flag. A nullopt status is logged as no-status.
  app->script_page("https://a.example/", {.redirect_to = std::string("https://b.example/landing")});
  app->script_page("https://b.example/", {.http_status = std::nullopt});
  app->page_navigates(windows::kMainWindow, "https://a.example/");
  app->pump();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "decide https://a.example/",
                     "navigation-started 2",
                     "decide https://b.example/landing",
                     "navigation-started 2 redirected",
                     "started https://b.example/landing",
                     "finished https://b.example/landing",
                     "navigation-completed 2 ok no-status",
                 }));
  EXPECT_EQ(*window->url(), "https://b.example/landing");
}

TEST_F(SimShell, NewWindowRequestsReachTheHookAndOpenNothing) {
  open_logged([](std::string_view) { return true; });
  app->page_opens_window(windows::kMainWindow, "https://other.example/");
  app->pump();
  EXPECT_EQ(log, std::vector<std::string>{"new-window https://other.example/"});
  // Only the hook heard the request; the window list is still just main.
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{std::string(windows::kMainWindow)});
}

TEST_F(SimShell, EvaluationsAreAnsweredHeldOrDropped) {
  auto window = open(windows::kMainWindow, local_page("startup.html"));
  std::string script_seen;
  // A string reply answers the evaluation, a silent one holds it, and any other script is dropped.
  app->script_page(local_page("startup.html"), {.on_eval = [&](std::string_view script) {
                     script_seen = std::string(script);
                     if (script == "answer") return EvalReply::string("ready");
                     if (script == "silent") return EvalReply::silent();
                     return EvalReply::dropped();
                   }});
  struct Seen {
    std::optional<std::string> result;
    bool dropped = false;
  };
  auto evaluate = [&](std::string script, std::shared_ptr<Seen> seen) {
    // The callback owns the guard, so when the shell destroys the callback without calling it, the
    // guard's destructor marks the evaluation dropped.
    struct Guard {  // tells when the handler is destroyed without being called
      std::shared_ptr<Seen> seen;
      ~Guard() {
        if (seen && !seen->result) seen->dropped = true;
      }
    };
    auto guard = std::make_shared<Guard>();
    guard->seen = seen;
    return window->eval(std::move(script), [guard](std::string result) { guard->seen->result = std::move(result); });
  };

  auto answered = std::make_shared<Seen>();
  ASSERT_TRUE(evaluate("answer", answered));
  // Even an immediate reply is delivered only through the main loop.
  EXPECT_FALSE(answered->result) << "the result comes through the main loop";
  app->pump();
  // The result arrives JSON-encoded, quotes included.
  EXPECT_EQ(answered->result, R"("ready")");

  auto dropped = std::make_shared<Seen>();
  ASSERT_TRUE(evaluate("drop", dropped));
  app->pump();
  EXPECT_TRUE(dropped->dropped);

  auto held = std::make_shared<Seen>();
  ASSERT_TRUE(evaluate("silent", held));
  app->pump();
  EXPECT_FALSE(held->result);
  EXPECT_FALSE(held->dropped);
  // Replacing the document destroys the held callback, which the guard reports as dropped.
  app->page_navigates(windows::kMainWindow, local_page("index.html"));
  app->pump();
  EXPECT_TRUE(held->dropped) << "a replaced document drops what it never answered";

  app->fail_request(windows::kMainWindow, "eval", "the webview is busy");
  // An arranged failure makes eval fail at once with the given text, before any script runs.
  EXPECT_EQ(evaluate("answer", std::make_shared<Seen>()).error(), "the webview is busy");
}

TEST_F(SimShell, QueriesFromAnotherThreadWaitForTheMainLoop) {
  auto window = open(windows::kMainWindow, local_page("startup.html"));
  ASSERT_TRUE(window->set_fullscreen(true));
  std::atomic<int> answer{-1};
  // A fullscreen query made on a worker blocks until the main loop serves it; 2 stands for an
  // error result.
  std::thread worker([&] {
    auto fullscreen = window->is_fullscreen();
    answer = fullscreen ? (*fullscreen ? 1 : 0) : 2;
  });
  EXPECT_TRUE(app->pump_until([&] { return answer.load() != -1; }));
  worker.join();
  EXPECT_EQ(answer.load(), 1);
}

TEST_F(SimShell, AQueryFromAnotherThreadFailsWhenTheLoopEndsBeforeServingIt) {
  auto window = open(windows::kMainWindow, local_page("startup.html"));
  Result<bool> fullscreen = false;
  // The queue length is taken first, so the wait below can tell when the worker's query has joined
  // the queue.
  const auto waiting = app->queued_jobs();
  std::thread worker([&] { fullscreen = window->is_fullscreen(); });
  // The result is kept and asserted only after the join, because an ASSERT that returns early
  // would leave a joinable std::thread, and its destructor would terminate the program.
  const bool queued = test::eventually([&] { return app->queued_jobs() > waiting; });
  // Exiting with the query still queued must fail that query.
  ASSERT_TRUE(app->exit(0));
  worker.join();  // the dropped query must not leave its caller waiting for ever
  ASSERT_TRUE(queued) << "the query never reached the main loop's queue";
  ASSERT_FALSE(fullscreen);
  // The failed query reports kEventLoopGone, not a value.
  EXPECT_EQ(fullscreen.error(), kEventLoopGone);
}

TEST_F(SimShell, AnApplicationDestroyedAsSoonAsAWorkersPostHasRunIsNotTouchedByThatPost) {
  // The worker may still be inside post when the job has run and the application goes; a few
  // rounds, since the window is short.
  for (int round = 0; round < 20; ++round) {
    // The first round uses the app from SetUp, and each later round needs a new one because the
    // previous round destroyed it.
    if (round > 0) start(AppBuilder{});
    SimApp* target = app.get();
    std::atomic<bool> ran{false};
    // post's result is ignored; the test only needs the job to run.
    std::thread worker([target, &ran] { (void)target->post([&ran] { ran = true; }); });
    ASSERT_TRUE(app->pump_until([&] { return ran.load(); }));
    // The app is destroyed right after the job ran, while the worker may still be inside post.
    app.reset();
    worker.join();
  }
}

TEST_F(SimShell, MessageDialogAnswersRunOnADialogThread) {
  ASSERT_NE(app->dialogs(), nullptr);
  std::thread::id answered_on;
  std::optional<DialogAnswer> answer;
  app->dialogs()->show_message({.title = "Tolvenmark", .message = "hello", .buttons = {"是", "否"}},
                               [&](DialogAnswer a) {
                                 // Records the thread the answer arrived on, to show it was not
                                 // the test's thread.
                                 answered_on = std::this_thread::get_id();
                                 answer = a;
                               });
  app->pump();
  auto open_dialogs = app->open_dialogs();
  ASSERT_EQ(open_dialogs.size(), 1u);
  EXPECT_EQ(open_dialogs[0].dialog.message, "hello");
  // Answering with the second button reaches the callback as DialogAnswer::second.
  ASSERT_TRUE(app->answer_dialog(0, DialogAnswer::second));
  EXPECT_EQ(answer, DialogAnswer::second);
  EXPECT_NE(answered_on, std::this_thread::get_id());
  EXPECT_TRUE(app->open_dialogs().empty());
}

TEST_F(SimShell, TheWindowManagerConfirmsFullscreenOnALaterTurn) {
  std::vector<bool> confirmed;
  WindowSpec spec;
  spec.on_fullscreen_changed = [&](WebviewWindow& window, bool fullscreen) {
    confirmed.push_back(fullscreen);
    // Inside the callback the state already reads as confirmed.
    EXPECT_EQ(window.is_fullscreen(), Result<bool>(fullscreen)) << "the state reads as confirmed";
  };
  auto window = open(windows::kMainWindow, local_page("startup.html"), std::move(spec));
  ASSERT_TRUE(window->set_fullscreen(true));
  // Right after the request the state is unchanged; it is confirmed only on the pump.
  EXPECT_EQ(window->is_fullscreen(), Result<bool>(false)) << "a request is not yet the state";
  app->pump();
  EXPECT_EQ(window->is_fullscreen(), Result<bool>(true));
  // A fullscreen window keeps the monitor's size; the size asked for meanwhile is not applied.
  const auto size = app->window(windows::kMainWindow)->inner_size;
  // The call succeeds, but the size stays the monitor's while the window is fullscreen.
  ASSERT_TRUE(window->set_inner_size({640, 480}));
  EXPECT_EQ(app->window(windows::kMainWindow)->inner_size, size);
  // Asking for the state the window already has causes no callback.
  ASSERT_TRUE(window->set_fullscreen(true));  // no change: nothing to confirm
  ASSERT_TRUE(window->set_fullscreen(false));
  app->pump();
  // Only two confirmations: the repeated true request added none.
  EXPECT_EQ(confirmed, (std::vector<bool>{true, false}));
}

TEST_F(SimShell, AMessageDialogOwnedByAWindowAnswersClosedOnceWhenTheWindowGoes) {
  open(windows::kMainWindow, local_page("startup.html"));
  open(windows::kLibraryWindow, local_page("library.html"));
  std::vector<DialogAnswer> answers;
  std::mutex answers_mutex;
  // One dialog is owned by the library window and the other by main, so that closing library
  // affects only its own dialog.
  app->dialogs()->show_message(
      {.title = "owned", .buttons = {"是", "否"}, .parent = DialogParent{std::string(windows::kLibraryWindow), 1}},
      [&](DialogAnswer a) {
        // The answer comes on a dialog thread, so the vector is locked.
        std::lock_guard lock(answers_mutex);
        answers.push_back(a);
      });
  app->dialogs()->show_message({.title = "other", .parent = DialogParent{std::string(windows::kMainWindow), 2}},
                               [](DialogAnswer) {});
  app->pump();
  app->user_closes(windows::kLibraryWindow);
  app->pump();
  // Closing the owner answers closed exactly once.
  EXPECT_EQ(answers, std::vector<DialogAnswer>{DialogAnswer::closed});
  ASSERT_EQ(app->open_dialogs().size(), 1u);
  EXPECT_EQ(app->open_dialogs()[0].dialog.title, "other");
}

TEST_F(SimShell, TheSaveDialogWaitsOnItsCallerForTheTestsChoice) {
  // On the main thread the call fails at once instead of blocking the loop.
  EXPECT_FALSE(app->dialogs()->choose_save_path({})) << "never on the main thread";
  std::optional<Result<SaveChoice>> choice;
  // On a worker the call blocks until the test answers the dialog.
  std::thread blocking([&] { choice = app->dialogs()->choose_save_path({.title = "导出", .default_name = "a.json"}); });
  ASSERT_TRUE(app->pump_until([&] { return !app->open_save_dialogs().empty(); }));
  EXPECT_EQ(app->open_save_dialogs()[0].dialog.default_name, "a.json");
  ASSERT_TRUE(app->answer_save_dialog(0, SaveChoice(std::filesystem::path("/tmp/a.json"))));
  blocking.join();
  ASSERT_TRUE(choice && *choice);
  // The answered path comes back unchanged as the chosen path.
  EXPECT_EQ(std::get<std::filesystem::path>(**choice), "/tmp/a.json");
}

TEST_F(SimShell, TimeMovesOnlyWhenTheTestAdvancesIt) {
  std::atomic<bool> fired{false};
  // Sleeps 30 s of virtual time, then posts to the main loop to set the flag.
  runtime->spawn_detached([](App& shell, std::atomic<bool>& flag) -> rt::Task<void> {
    co_await rt::sleep(std::chrono::seconds(30));
    (void)shell.post([&flag] { flag = true; });
  }(*app, fired));
  // Waits until the sleep's timer is registered; advancing earlier could move the clock before the
  // timer exists.
  ASSERT_TRUE(clock.wait_for_timers(1));
  // 29 s is one second short, so the flag stays unset.
  app->advance(std::chrono::seconds(29));
  EXPECT_FALSE(fired);
  app->advance(std::chrono::seconds(1));
  // The last second fires the timer, and the flag is set once the posted job is pumped.
  EXPECT_TRUE(app->pump_until([&] { return fired.load(); }));
}

TEST_F(SimShell, ClosingMainDeliversItsDestructionAndExitIsRecorded) {
  open(windows::kMainWindow, local_page("startup.html"));
  // The close takes effect at once: the window can no longer be found.
  ASSERT_TRUE(app->get_webview_window(windows::kMainWindow)->close());
  EXPECT_FALSE(app->get_webview_window(windows::kMainWindow));
  ASSERT_GE(events.size(), 2u);
  // Main's destruction is the last event the run callback received.
  EXPECT_EQ(events[events.size() - 1].kind, RunEvent::Kind::window);
  EXPECT_EQ(events[events.size() - 1].window_event, WindowEventKind::destroyed);
  EXPECT_EQ(events[events.size() - 1].label, windows::kMainWindow);

  ASSERT_TRUE(app->exit(0));
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_TRUE(app->loop_ended());
  // After exit the loop takes no more work, and a second exit returns false.
  EXPECT_FALSE(app->post([] {})) << "the loop no longer takes work";
  EXPECT_FALSE(app->exit(0));
}

TEST_F(SimShell, ArrangedFailuresAndRecordsOfTheSystem) {
  // An empty label makes the failure apply to create_window whichever window is asked for;
  // clear_failures removes it for the rest of the test.
  app->fail_request("", "create_window", "no webview runtime");
  WindowSpec spec;
  spec.label = windows::kMainWindow;
  EXPECT_EQ(app->create_window(spec).error(), "no webview runtime");
  app->clear_failures();

  ASSERT_TRUE(app->open_url("https://example.com/"));
  EXPECT_EQ(app->opened_urls(), std::vector<std::string>{"https://example.com/"});
  // A restart is counted and also ends the loop.
  app->restart();
  EXPECT_EQ(app->restarts(), 1);
  EXPECT_TRUE(app->loop_ended());
}

}  // namespace
}  // namespace tolvenmark::shell::sim::testing
