// Page commands through the simulated shell: the same admission, argument errors and answers as the
// real shell.
#include <optional>
#include <thread>

#include "config/build_config.h"
#include "src/windows/window_labels.h"
#include "tests/integration/shell/fixture.h"

namespace tolvenmark::shell::sim::testing {
namespace {

using State = InvokeOutcome::State;

class BridgeTest : public SimShellTest {
 protected:
  void SetUp() override {
    AppBuilder builder;
    // The handler has to be on the builder before start, because the SimApp is built from that
    // builder.
    builder.on_command([this](App&, CommandCall& call) { return handle(call); });
    start(std::move(builder));
    // A trainer-site address built from the configured site origin; it carries a query and a
    // fragment.
    trainer = std::string(config::kBuildConfig.site_origin) + "/trainer/?map=ascent#spawn";
    // The main window starts on a local page, where connection_action is admitted and
    // load_map_asset is not.
    open(windows::kMainWindow, local_page("startup.html"));
  }

  // Returns true when it took the call. Returning false means no handler took it, and the shell
  // then answers "not found".
  bool handle(CommandCall& call) {
    ++handled;
    if (call.name == "connection_action") {
      // On a missing or mistyped key, the error text already names the key and the command and is
      // passed on unchanged as the rejection.
      auto action = call.args.text("action");
      if (!action) {
        call.answer.reject_text(action.error());
      } else {
        // Echoes the action and the calling window's label, so "start" from the main window
        // resolves to "start from main".
        call.answer.resolve_json(json_string(*action + " from " + call.origin.window_label));
      }
      return true;
    }
    if (call.name == "load_map_asset") {
      // Accepts only the progress-channel marker object; {"id":7} is refused with a message naming
      // the argument.
      auto progress = call.args.channel("progress");
      if (!progress) {
        call.answer.reject_text(progress.error());
        return true;
      }
      // In this mode the answer and the channel are kept for the test to use from a worker later.
      if (answer_later) {
        late_progress = *progress;
        late_answer = std::move(call.answer);
        return true;
      }
      // The answer and its progress come from another thread, as a task's would.
      std::thread([progress = *progress, answer = std::move(call.answer)]() mutable {
        for (int i = 1; i <= 3; ++i) progress.send_json(R"({"received":)" + std::to_string(i) + "}");
        answer.resolve_bytes(Bytes{0x67, 0x6c, 0x54, 0x46});
      }).join();
      return true;
    }
    if (call.name == "export_diagnostics") {
      // The answer is destroyed here without being used, which the shell turns into an "ended
      // without an answer" rejection.
      Answer dropped = std::move(call.answer);  // a body that ends without answering
      return true;
    }
    // Returning false is what the not-found test relies on for list_map_library.
    return false;  // list_map_library and the rest: granted, but no handler takes them
  }

  // A load_map_asset call on the trainer site whose answer and channel the test holds.
  std::shared_ptr<const InvokeOutcome> invoke_answered_later() {
    answer_later = true;
    // load_map_asset is admitted only on the trainer site, so the main window navigates there
    // first.
    app->page_navigates(windows::kMainWindow, trainer);
    app->pump();
    auto call = app->invoke(windows::kMainWindow, "load_map_asset", R"({"progress":{"__tolvenmarkChannel":7}})");
    // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(late_answer);
    return call;
  }
  // From another thread, as a task's: one progress message, then the bytes.
  void answer_from_worker() {
    // Sends from another thread, as a task would, and joins before returning.
    std::thread([this] {
      EXPECT_TRUE(late_progress->send_json(R"({"received":1})"));
      late_answer->resolve_bytes(Bytes{0x67});
    }).join();
  }

  std::string trainer;
  int handled = 0;
  // load_map_asset keeps its answer and progress channel for the test to use.
  bool answer_later = false;
  std::optional<ProgressChannel> late_progress;
  std::optional<Answer> late_answer;
};

// On the local page, load_map_asset is refused by the ACL and never counted by the handler; an
// unknown command name gets the same ACL wording.
TEST_F(BridgeTest, ARefusedCallNeverReachesTheHandler) {
  auto call = app->invoke(windows::kMainWindow, "load_map_asset", R"({"progress":{"__tolvenmarkChannel":1}})");
  EXPECT_EQ(call->state, State::rejected);
  EXPECT_EQ(call->json, R"("Command load_map_asset not allowed by ACL")");
  EXPECT_EQ(handled, 0);

  auto unknown = app->invoke(windows::kMainWindow, "dialog:message", R"({"message":"hi"})");
  EXPECT_EQ(unknown->json, R"("Command dialog:message not allowed by ACL")");
  EXPECT_EQ(handled, 0);
}

TEST_F(BridgeTest, AnAdmittedCallIsAnsweredByTheHandler) {
  auto call = app->invoke(windows::kMainWindow, "connection_action", R"({"action":"start"})");
  app->pump();
  EXPECT_EQ(call->state, State::resolved_json);
  EXPECT_EQ(call->json, R"("start from main")");
}

TEST_F(BridgeTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* args;
    const char* rejection;
  };
  // A missing key, a wrong type and a non-object argument list, each rejected with the command's
  // name in front.
  for (const Case& c : std::initializer_list<Case>{
           {"{}", "command connection_action: argument action is missing"},
           {R"({"action":7})", "command connection_action: argument action must be a string"},
           {R"(["start"])", "command connection_action: the arguments are not a JSON object"},
       }) {
    auto call = app->invoke(windows::kMainWindow, "connection_action", c.args);
    app->pump();
    EXPECT_EQ(call->state, State::rejected) << c.args;
    EXPECT_EQ(call->json, json_string(c.rejection)) << c.args;
  }
  // The top-level object plus kMaxArgsDepth arrays is one level past the bound.
  const std::string deep = R"({"action":"start","x":)" + std::string(kMaxArgsDepth, '[') +
                           std::string(kMaxArgsDepth, ']') + "}";
  auto too_deep = app->invoke(windows::kMainWindow, "connection_action", deep);
  app->pump();
  EXPECT_EQ(too_deep->json, json_string("command connection_action: the arguments are nested too deeply"));
  // At the bound itself (the object and its arrays) the arguments are read.
  const std::string deepest = R"({"action":"start","x":)" + std::string(kMaxArgsDepth - 1, '[') +
                              std::string(kMaxArgsDepth - 1, ']') + "}";
  // The object plus kMaxArgsDepth - 1 arrays is exactly kMaxArgsDepth levels, which is still read.
  auto at_bound = app->invoke(windows::kMainWindow, "connection_action", deepest);
  app->pump();
  EXPECT_EQ(at_bound->json, json_string("start from main"));
  // Brackets inside a string are text, not nesting.
  const std::string brackets(300, '[');
  auto text = app->invoke(windows::kMainWindow, "connection_action", R"({"action":")" + brackets + R"("})");
  app->pump();
  EXPECT_EQ(text->json, json_string(brackets + " from main"));
}

// The command is granted by the ACL, but handle returns false for it.
TEST_F(BridgeTest, AGrantedCommandThatNoHandlerTakesIsNotFound) {
  auto call = app->invoke(windows::kMainWindow, "list_map_library");
  app->pump();
  EXPECT_EQ(call->state, State::rejected);
  EXPECT_EQ(call->json, R"("command list_map_library not found")");
}

TEST_F(BridgeTest, AnAnswerDroppedWithoutAnsweringRejects) {
  auto call = app->invoke(windows::kMainWindow, "export_diagnostics");
  app->pump();
  EXPECT_EQ(call->state, State::rejected);
  EXPECT_EQ(call->json, R"("command export_diagnostics ended without an answer")");
}

TEST_F(BridgeTest, RawAnswersAndProgressArriveInOrderFromTheTrainerSite) {
  app->page_navigates(windows::kMainWindow, trainer);
  app->pump();
  // Confirms the navigation was accepted, so the call below is judged on the trainer site.
  ASSERT_EQ(app->window(windows::kMainWindow)->url, trainer);
  auto call = app->invoke(windows::kMainWindow, "load_map_asset", R"({"progress":{"__tolvenmarkChannel":7}})");
  EXPECT_EQ(call->state, State::pending) << "answers from other threads wait for the main loop";
  app->pump();
  ASSERT_EQ(call->state, State::resolved_bytes);
  EXPECT_EQ(call->bytes, (Bytes{0x67, 0x6c, 0x54, 0x46}));
  ASSERT_EQ(call->channel_messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Every message carries the channel id 7 given in the arguments, and the messages keep the
    // order they were sent in.
    EXPECT_EQ(call->channel_messages[i].first, 7u);
    EXPECT_EQ(call->channel_messages[i].second, R"({"received":)" + std::to_string(i + 1) + "}");
  }

  // Without the channel marker key the argument is refused, even though the call itself was
  // admitted.
  auto no_channel = app->invoke(windows::kMainWindow, "load_map_asset", R"({"progress":{"id":7}})");
  app->pump();
  EXPECT_EQ(no_channel->json, R"("command load_map_asset: argument progress must be a progress channel")");
}

// The engine's reply to a page's message is the engine's own object: the worker that answers, and
// whose hold on the call often ends last, must not be the one that destroys it.
TEST_F(BridgeTest, TheReplyIsDestroyedOnTheMainThreadWhenAWorkerLetsGoLast) {
  auto call = invoke_answered_later();
  ASSERT_TRUE(late_answer);
  // The worker's answer is delivered on the following pump.
  answer_from_worker();
  app->pump();
  ASSERT_EQ(call->state, State::resolved_bytes);
  // Still unreleased: the test's optionals keep holding the answer and the channel.
  EXPECT_FALSE(call->released_on);
  // Dropping the last holders on a worker thread must still release the reply only through the
  // main loop.
  std::thread([this] {
    late_progress.reset();
    late_answer.reset();
  }).join();
  app->pump();
  // The release ran on this thread, the one that pumps.
  EXPECT_EQ(call->released_on, std::this_thread::get_id());
}

TEST_F(BridgeTest, AWorkerAnsweringAfterTheApplicationIsDestroyedIsDropped) {
  auto call = invoke_answered_later();
  ASSERT_TRUE(late_answer);
  // Same order as TearDown: the runtime goes before the app.
  runtime.reset();
  app.reset();
  answer_from_worker();
  // After the app is gone, the worker's progress and bytes reach nothing, and the outcome stays as
  // it was.
  EXPECT_EQ(call->state, State::pending);
  EXPECT_TRUE(call->channel_messages.empty());
}

TEST_F(BridgeTest, LocalCommandsAreRefusedOnTheTrainerSiteAndFromOtherWindows) {
  // On the trainer site even the main window may not use connection_action.
  app->page_navigates(windows::kMainWindow, trainer);
  app->pump();
  EXPECT_EQ(app->invoke(windows::kMainWindow, "connection_action", R"({"action":"start"})")->json,
            R"("Command connection_action not allowed by ACL")");
  // A window with another label, on a local page, is refused too, so the command needs both the
  // main window and a local page.
  open("tool", local_page("startup.html"));
  EXPECT_EQ(app->invoke("tool", "connection_action", R"({"action":"start"})")->json,
            R"("Command connection_action not allowed by ACL")");
  EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace tolvenmark::shell::sim::testing
