// Page-script evaluation against the simulated shell: what the page answers, and the three ways
// an answer can fail, each recorded under the webview's label.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/runtime/runtime.h"
#include "platform/runtime/virtual_clock.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/sim/sim_app.h"
#include "src/context/app_context.h"
#include "src/main/dispatch_command.h"
#include "src/page_script/page_script.h"
#include "src/runtime_log/runtime_log.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::page_script {
namespace {

using namespace std::chrono_literals;
using runtime_log::Event;
using runtime_log::open_runtime_log;
using runtime_log::RuntimeLog;
using shell::sim::EvalReply;

TEST(DecodeScriptResult, AcceptsOneJsonStringWithinTheLimits) {
  // Exactly 8192 bytes, so json_string(at_limit) sits on the decoded limit and one more 'a' goes
  // past it; the reported text can grow to 16384 bytes, so padding with spaces after "x" shows
  // that limit is counted separately.
  const std::string at_limit(8192, 'a');
  struct Case {
    std::string name;
    std::string reported;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases{
      {"the string null", "\"null\"", "null"},
      {"an object's text", R"("{\"at\":1}")", R"({"at":1})"},
      {"whitespace around", " \"x\"\n", "x"},
      {"escapes decoded", R"("\u8bad\n")", "训\n"},
      {"8192 decoded bytes", shell::json_string(at_limit), at_limit},
      {"8193 decoded bytes", shell::json_string(at_limit + "a"), std::nullopt},
      {"what a throwing script reports", "null", std::nullopt},
      {"a number", "12", std::nullopt},
      {"trailing text", "\"x\" \"y\"", std::nullopt},
      {"16384 reported bytes", "\"x\"" + std::string(16381, ' '), "x"},
      {"16385 reported bytes", "\"x\"" + std::string(16382, ' '), std::nullopt},
  };
  // Each case's name is streamed into the failure message, so a mismatch says which row of the
  // table failed.
  for (const auto& c : cases) EXPECT_EQ(decode_script_result(c.reported), c.decoded) << c.name;
}

// Two results arrive for one slot, and the receiver holds only the first, so a late second answer
// cannot replace a value already delivered.
TEST(ScriptResultSlot, OnlyTheFirstResultIsSent) {
  auto [sender, receiver] = rt::make_oneshot<std::optional<std::string>>();
  ScriptResultSlot slot;
  // The slot is given its sender before any result is handed to on_script_result.
  slot.sender.emplace(std::move(sender));
  on_script_result(slot, "\"first\"");
  on_script_result(slot, "\"second\"");
  auto got = receiver.try_receive();
  // The received value is nested three deep (the receive, the sent value and the optional string),
  // and each layer must be present before the next line dereferences all three.
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ(***got, "first");
}

// The fixture runs a simulated app on a virtual clock, with a runtime log opened without a
// directory so events reach only its in-memory ring, and the main window on kPage answering every
// evaluation with whatever `reply` holds at that moment.
class EvaluatePageScript : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = shell::sim::SimApp::build(shell::AppBuilder{}, context::make_shell_context(context, runtime),
                                           {.clock = &clock});
    ASSERT_TRUE(built);
    app = std::move(*built);
    app->run([](shell::App&, const shell::RunEvent&) {});
    app->manage(open_runtime_log(fail("no log directory"), clock));
    // The lambda reads the member `reply` on each evaluation, so a test can change it before
    // start() without scripting the page again.
    app->script_page(kPage, {.on_eval = [this](std::string_view) { return reply; }});
    auto window = app->create_window({.label = std::string(windows::kMainWindow), .url = kPage});
    ASSERT_TRUE(window);
    main = *window;
    // One pump lets the window's creation be processed before any test evaluates a script in it.
    app->pump();
  }
  // The runtime, whose spawned evaluations were handed the app, is destroyed before the app
  // itself.
  void TearDown() override {
    runtime.reset();
    app.reset();
  }

  // Spawns one evaluation with a 2-second limit; the last check of the first test shows the page
  // receives the expression wrapped in JSON.stringify.
  rt::JoinHandle<std::optional<std::string>> start() {
    return runtime->spawn(evaluate_page_script(*app, main, "window.value || null", 2s));
  }
  // Drives the app's loop until the task ends; a failed join is recorded as a test failure and
  // yields nullopt, so callers compare only the page value.
  std::optional<std::string> finish(rt::JoinHandle<std::optional<std::string>>& handle) {
    EXPECT_TRUE(app->pump_until([&] { return handle.finished(); }));
    auto value = handle.wait();
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  // The events come from the log's ring, not from a file, because the log was opened with a failed
  // directory.
  std::vector<Event> events() { return app->state<RuntimeLog>()->snapshot().entries; }

  static constexpr const char* kPage = "https://site.example/trainer/";
  rt::VirtualClock clock;
  // The runtime and the simulated app share this one clock, so a timeout fires only when a test
  // advances it.
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{.clock = &clock});
  std::shared_ptr<const context::AppContext> context =
      context::build_app_context(local_pages::make_embedded_pages(), main::command_rules());
  std::unique_ptr<shell::sim::SimApp> app;
  std::shared_ptr<shell::WebviewWindow> main;
  EvalReply reply = EvalReply::string("null");
};

// A string answer of up to 8192 bytes is delivered unchanged and adds no event; 8193 bytes, or a
// JSON null value (what a throwing script reports, not a string), yields nothing and one
// "script-read-failed" event with reason invalid-result under the main window's label.
TEST_F(EvaluatePageScript, AnsweredResultsAreDeliveredOrJudgedUnusable) {
  struct Case {
    std::string name;
    EvalReply reply;
    std::optional<std::string> value;
    std::optional<std::string> reason;
  };
  const std::string at_limit(8192, 'r');
  const std::vector<Case> cases{
      {"a null value", EvalReply::string("null"), "null", std::nullopt},
      {"8192 bytes", EvalReply::string(at_limit), at_limit, std::nullopt},
      {"8193 bytes", EvalReply::string(at_limit + "r"), std::nullopt, "invalid-result"},
      {"a script that threw", EvalReply::value("null"), std::nullopt, "invalid-result"},
      {"the callback dropped", EvalReply::dropped(), std::nullopt, "callback-dropped"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    // Earlier cases stay in the ring, so counting first isolates the single event this case may
    // add.
    auto before = events().size();
    auto handle = start();
    EXPECT_EQ(finish(handle), c.value) << c.name;
    auto after = events();
    if (c.reason) {
      ASSERT_EQ(after.size(), before + 1) << c.name;
      EXPECT_EQ(after.back().window, windows::kMainWindow);
      EXPECT_EQ(after.back().event, "script-read-failed");
      EXPECT_EQ(after.back().details, R"({"reason":")" + *c.reason + "\"}") << c.name;
    } else {
      EXPECT_EQ(after.size(), before) << c.name;
    }
  }
  // Wrapping in JSON.stringify is why a string result arrives as JSON text that must be decoded.
  EXPECT_EQ(app->window(windows::kMainWindow)->evaluated_scripts.front(), "JSON.stringify(window.value || null)");
}

TEST_F(EvaluatePageScript, APageThatDoesNotAnswerTimesOutAfterTheTimeOut) {
  reply = EvalReply::silent();
  auto handle = start();
  // Waiting until one timer exists keeps the clock from being advanced before the evaluation has
  // armed its timeout.
  ASSERT_TRUE(clock.wait_for_timers(1));
  // At 1999 ms of the 2-second limit the task is still pending; the next 1 ms reaches the deadline
  // exactly, and the reason logged is timeout.
  app->advance(1999ms);
  EXPECT_FALSE(handle.finished());
  app->advance(1ms);
  EXPECT_EQ(finish(handle), std::nullopt);
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back().details, R"({"reason":"timeout"})");
}

// The eval request is made to fail with kEventLoopGone, so the evaluation ends without arming any
// timer (zero pending) and logs "script-dispatch-failed" with empty details instead of a
// read-failure reason.
TEST_F(EvaluatePageScript, ARequestThatCannotBeDeliveredFailsAtOnce) {
  app->fail_request(windows::kMainWindow, "eval", std::string(shell::kEventLoopGone));
  auto handle = start();
  EXPECT_EQ(finish(handle), std::nullopt);
  EXPECT_EQ(clock.pending_timers(), 0u);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events().back().event, "script-dispatch-failed");
  EXPECT_EQ(events().back().details, "{}");
}

// The page stays silent and the clock never moves, so the result comes from the window closing,
// not from the timeout, and is logged as callback-dropped.
TEST_F(EvaluatePageScript, AWebviewClosedMeanwhileDropsTheCallback) {
  reply = EvalReply::silent();
  auto handle = start();
  ASSERT_TRUE(clock.wait_for_timers(1));
  // This pump lets the eval request reach the window before the user closes it.
  app->pump();
  app->user_closes(windows::kMainWindow);
  EXPECT_EQ(finish(handle), std::nullopt);
  EXPECT_EQ(events().back().details, R"({"reason":"callback-dropped"})");
}

}  // namespace
}  // namespace tolvenmark::page_script
