// The map commands through the simulated shell's IPC road: raw byte answers, LoadOutcome
// rejections, argument errors, progress messages and both ways of cancelling.
#include "src/map_assets/cancel_map_asset.h"
#include "src/windows/window_labels.h"
#include "tests/integration/map_assets/harness.h"
#include "tests/integration/map_assets/sim_shell.h"

namespace tolvenmark::map_assets {
namespace {

using shell::sim::InvokeOutcome;
using testing::request_id;

// Exercises the map asset commands as a page would call them, through the simulated shell's invoke
// path with JSON arguments. SetUp builds the simulated app on the harness's runtime and HTTP
// server, registers the map assets state with it, and creates the main and library windows on the
// trainer page. Each test then serves an asset, invokes load_map_asset or cancel_map_asset, and
// pumps until each outcome leaves pending. Loads answer with raw bytes plus progress messages on a
// channel, or reject with a JSON code. PageAbort and answers_after replay the page's habit of
// resending a cancel with each progress message.
struct MapCommands : testing::MapHarness {
  void SetUp() override {
    MapHarness::SetUp();
    shell::sim::SimOptions options;
    options.resource_dir = root / "resources";
    options.local_data_dir = root / "data";
    auto built = testing::build_map_sim(runtime, options);
    ASSERT_TRUE(built) << built.error();
    sim = std::move(*built);
    // Started with a handler that ignores every event, before the map assets and windows are
    // created.
    sim->run([](shell::App&, const shell::RunEvent&) {});
    const std::string origin = server->url("");
    // The test server's origin fills all three origins the assets are created with.
    auto created = create_map_assets(*sim, {origin, origin, origin});
    ASSERT_TRUE(created) << created.error();
    assets = *created;
    sim->manage(assets);
    for (const std::string_view label : {windows::kMainWindow, windows::kLibraryWindow}) {
      shell::WindowSpec spec;
      spec.label = label;
      spec.url = "https://site.test/trainer/";
      // Both windows share one page URL; these tests invoke every command from the main window.
      ASSERT_TRUE(sim->create_window(std::move(spec)));
    }
    sim->pump();
  }
  void TearDown() override {
    // The runtime is released before the simulated app.
    runtime.reset();
    sim.reset();
  }

  std::shared_ptr<const InvokeOutcome> invoke(std::string_view label, std::string command, std::string args) {
    return sim->invoke(label, std::move(command), std::move(args));
  }
  bool settled(const std::shared_ptr<const InvokeOutcome>& outcome) {
    // Waits up to the test's patience for the outcome to resolve or reject; false means it was
    // still pending.
    return sim->pump_until([&] { return outcome->state != InvokeOutcome::State::pending; }, test::kPatience);
  }

  std::shared_ptr<const InvokeOutcome> send_cancel(const std::string& id) {
    // Builds the cancel JSON by plain concatenation, so the id goes in without escaping.
    return invoke(windows::kMainWindow, "cancel_map_asset", R"({"requestId":")" + id + R"("})");
  }

  // The page's abort of a load, as the trainer-page script makes it: the cancel at once, and again
  // with every progress message of the load that arrives afterwards, since a cancel that reaches the
  // client before the load has registered finds nothing.
  struct PageAbort {
    std::shared_ptr<const InvokeOutcome> load;
    std::string request_id;
    // Starts at the number of messages already present at the abort, so only later messages
    // trigger resends.
    std::size_t messages_seen = 0;
    std::vector<std::shared_ptr<const InvokeOutcome>> cancels{};
  };
  PageAbort page_aborts(std::shared_ptr<const InvokeOutcome> load, std::string request_id) {
    PageAbort abort{load, std::move(request_id), load->channel_messages.size()};
    abort.cancels.push_back(send_cancel(abort.request_id));
    return abort;
  }
  // Pumps until the aborted load has answered, the page sending the cancel again meanwhile.
  bool answers_after(PageAbort& abort) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + test::kPatience;
    while (abort.load->state == InvokeOutcome::State::pending) {
      // The remaining time is recomputed each round, so all rounds together stay within one
      // patience.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return false;
      sim->pump_until([&] {
        return abort.load->state != InvokeOutcome::State::pending ||
               abort.load->channel_messages.size() > abort.messages_seen;
      }, left);
      // Sends one cancel per new message and counts each one, so no message triggers two.
      for (; abort.messages_seen < abort.load->channel_messages.size(); ++abort.messages_seen)
        abort.cancels.push_back(send_cancel(abort.request_id));
    }
    return true;
  }

  std::unique_ptr<shell::sim::SimApp> sim;
};

TEST_F(MapCommands, ALoadAnswersWithTheRawBytes) {
  const Asset asset = asset_of(70'000);
  serve_ok(asset);
  auto outcome = invoke(windows::kMainWindow, "load_map_asset", testing::load_args(asset, request_id(1)));
  ASSERT_TRUE(settled(outcome));
  ASSERT_EQ(outcome->state, InvokeOutcome::State::resolved_bytes) << outcome->json;
  EXPECT_EQ(outcome->bytes, testing::pattern_content(70'000));
  ASSERT_FALSE(outcome->channel_messages.empty());
  // Progress arrives on channel 1, starting at 0 received while loading and ending at the full
  // 70000 from the download.
  EXPECT_EQ(outcome->channel_messages.front(),
            (std::pair<std::uint64_t, std::string>{1, R"({"received":0,"source":"loading"})"}));
  EXPECT_EQ(outcome->channel_messages.back().second, R"({"received":70000,"source":"download"})");
}

TEST_F(MapCommands, AFailedLoadRejectsWithItsOutcome) {
  const Asset asset = asset_of(1000);
  serve(asset, {test::Reply::with_status(404)});
  // Dropping the first character of a valid request id makes it invalid; the rejection carries
  // received 0 and a null status.
  auto bad_id = invoke(windows::kMainWindow, "load_map_asset", testing::load_args(asset, request_id(1).substr(1)));
  auto not_found = invoke(windows::kMainWindow, "load_map_asset", testing::load_args(asset, request_id(2)));
  ASSERT_TRUE(settled(bad_id) && settled(not_found));
  EXPECT_EQ(bad_id->state, InvokeOutcome::State::rejected);
  EXPECT_EQ(bad_id->json, R"({"code":"invalid","received":0,"status":null})");
  // The server's 404 is rejected as code http with that status.
  EXPECT_EQ(not_found->json, R"({"code":"http","received":0,"status":404})");
}

TEST_F(MapCommands, ArgumentsThatDoNotDecodeAreRefusedBeforeTheLoad) {
  const Asset asset = asset_of(1000);
  std::string extra_key = testing::load_args(asset, request_id(1));
  // Inserts an extra key in front of the first "path" key.
  extra_key.replace(extra_key.find(R"("path")"), 0, R"("extra":1,)");
  // The others give the asset as an array, leave out the request id, or leave out the progress
  // channel.
  const std::string cases[] = {
      extra_key,
      R"({"asset":["/maps/a/b/c.glb","x",1,2],"requestId":")" + request_id(1) +
          R"(","progress":{"__tolvenmarkChannel":1}})",
      R"({"asset":)" + asset_json(asset) + R"(,"progress":{"__tolvenmarkChannel":1}})",
      R"({"asset":)" + asset_json(asset) + R"(,"requestId":")" + request_id(1) + R"("})",
  };
  for (const auto& args : cases) {
    auto outcome = invoke(windows::kMainWindow, "load_map_asset", args);
    ASSERT_TRUE(settled(outcome));
    EXPECT_EQ(outcome->state, InvokeOutcome::State::rejected) << args;
    EXPECT_NE(outcome->json.find("load_map_asset"), std::string::npos) << outcome->json;
  }
  // An empty journal shows that none of these reached the load.
  EXPECT_TRUE(assets->journal.copy_journal_entries().empty());
}

TEST_F(MapCommands, CancelByIdAndByANewPageLoad) {
  const Asset asset = asset_of(200'000);
  test::Reply stalled = test::Reply::ok(test::Body::pattern(asset.byteLength));
  // Stalls halfway, so both loads stay in progress until they are cancelled.
  stalled.stall_after = 100'000;
  serve(asset, {stalled});
  auto first = invoke(windows::kMainWindow, "load_map_asset", testing::load_args(asset, request_id(1)));
  auto second = invoke(windows::kMainWindow, "load_map_asset", testing::load_args(asset, request_id(2)));
  // Two temporary part files mean both downloads have begun.
  ASSERT_TRUE(testing::eventually([&] { return part_files() == 2; }))
      << "the two downloads never both began: " << part_files() << " temporary files";

  auto abort = page_aborts(first, request_id(1));
  auto unknown = send_cancel("nobody");
  // A missing requestId and a numeric one are rejected, while an unknown id resolves null, like a
  // cancel that finds nothing.
  auto missing = invoke(windows::kMainWindow, "cancel_map_asset", "{}");
  auto number = invoke(windows::kMainWindow, "cancel_map_asset", R"({"requestId":7})");
  ASSERT_TRUE(answers_after(abort)) << "the first load never answered its page's abort";
  EXPECT_EQ(first->json, R"({"code":"cancelled","received":0,"status":null})");
  auto answered = abort.cancels;
  answered.push_back(send_cancel(request_id(1)));  // after the answer: nothing left to cancel
  answered.push_back(unknown);
  for (const auto& cancel : answered) {
    ASSERT_TRUE(settled(cancel));
    EXPECT_EQ(cancel->state, InvokeOutcome::State::resolved_json);
    EXPECT_EQ(cancel->json, "null");
  }
  EXPECT_EQ(missing->state, InvokeOutcome::State::rejected);
  EXPECT_EQ(number->state, InvokeOutcome::State::rejected);
  // The second load was not cancelled by id and still waits on its stalled download.
  EXPECT_EQ(second->state, InvokeOutcome::State::pending);

  cancel_active_map_loads(*sim);  // what the main window's page-load hook calls
  ASSERT_TRUE(settled(second));
  EXPECT_EQ(second->json, R"({"code":"cancelled","received":0,"status":null})");
  // Both cancelled loads leave no part files behind.
  EXPECT_TRUE(testing::eventually([&] { return !part_files_left(); }));
}

// The page aborts while the client still writes the asset into its catalog, before the load has
// registered: that cancel finds nothing, and the one the page sends with the load's first progress
// message ends it.
TEST_F(MapCommands, ACancelBeforeTheLoadRegistersIsCarriedByTheNextProgressMessage) {
  const Asset asset = asset_of(200'000);
  test::Reply stalled = test::Reply::ok(test::Body::pattern(asset.byteLength));
  stalled.stall_after = 100'000;
  serve(asset, {stalled});
  // Holding the catalog's file lock keeps the load from registering until the lock is released.
  std::unique_lock writing(assets->catalog.file_lock);
  auto load = invoke(windows::kMainWindow, "load_map_asset", testing::load_args(asset, request_id(1)));
  auto abort = page_aborts(load, request_id(1));
  ASSERT_TRUE(settled(abort.cancels.front()));
  EXPECT_EQ(abort.cancels.front()->json, "null");
  EXPECT_TRUE(load->channel_messages.empty()) << "the load registered while its catalog was being written";
  writing.unlock();

  ASSERT_TRUE(answers_after(abort)) << "the load never answered its page's abort";
  EXPECT_EQ(load->json, R"({"code":"cancelled","received":0,"status":null})");
  // At least the first cancel, which found nothing, and one sent with a progress message.
  EXPECT_GE(abort.cancels.size(), 2u);
  // The journal's last entry records the cancellation.
  EXPECT_EQ(assets->journal.copy_journal_entries().back().phase, "cancelled");
}

}  // namespace
}  // namespace tolvenmark::map_assets
