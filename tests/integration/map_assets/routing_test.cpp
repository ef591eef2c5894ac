// Region routing and the host order: the one region query of a run and the attempts it leads to.
#include "src/map_assets/cancel_map_asset.h"
#include "src/map_assets/routing/host_order.h"
#include "src/map_assets/routing/region.h"
#include "tests/integration/map_assets/harness.h"

namespace tolvenmark::map_assets {
namespace {

using testing::kRegionalPrefix;
using testing::request_id;

// region_is_cn accepts only a JSON object whose "region" member is exactly the string "CN".
// Surrounding whitespace and other members are allowed, while case changes, inner spaces, numbers,
// other keys, arrays, bare strings, trailing text and an empty body are not.
TEST(RegionAnswerText, OnlyTheExactStringCNInAnObjectCounts) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"region":"CN"})", true},
      {R"( {"other":1,"region":"CN"} )", true},
      {R"({"region":"cn"})", false},
      {R"({"region":" CN"})", false},
      {R"({"region":86})", false},
      {R"({"area":"CN"})", false},
      {R"(["CN"])", false},
      {R"("CN")", false},
      {R"({"region":"CN"} x)", false},
      {"", false},
  };
  for (const auto& [body, in_region] : cases) EXPECT_EQ(region_is_cn(body), in_region) << body;
}

// Timeouts, network errors, size mismatches, 408, 429 and 5xx earn a retry; redirects, 4xx such as
// 404 or 407, and storage failures do not. A regional 404 falls back to the asset host, while a
// storage failure does not.
TEST(SecondAttempts, FollowOnlyFailuresAnotherTryMayCure) {
  EXPECT_TRUE(earns_second_attempt(LoadOutcome::of(LoadCode::timeout)));
  EXPECT_TRUE(earns_second_attempt(LoadOutcome::of(LoadCode::network)));
  EXPECT_TRUE(earns_second_attempt(LoadOutcome::size(3)));
  for (std::uint16_t status : {408, 429, 500, 503, 599})
    EXPECT_TRUE(earns_second_attempt(LoadOutcome::http(status))) << status;
  for (std::uint16_t status : {302, 400, 403, 404, 407})
    EXPECT_FALSE(earns_second_attempt(LoadOutcome::http(status))) << status;
  EXPECT_FALSE(earns_second_attempt(LoadOutcome::of(LoadCode::storage)));
  EXPECT_TRUE(falls_back_to_asset_host(LoadOutcome::http(404)));
  EXPECT_FALSE(falls_back_to_asset_host(LoadOutcome::of(LoadCode::storage)));
}

struct Routing : testing::MapHarness {
  // The region endpoint answers this body once per test.
  void region_answers(std::string body) {
    server->script("/api/map-region", {test::Reply::ok(test::Body::text(std::move(body)))});
  }
  // All three hosts are the one fixture server, so the regional host's path is the regional prefix
  // followed by the asset's own path.
  std::string regional(const Asset& asset) { return std::string(kRegionalPrefix) + asset.path; }
};

TEST_F(Routing, InTheRegionTheRegionalHostComesFirst) {
  region_answers(R"({"region":"CN"})");
  const Asset asset = asset_of(50'000);
  server->script(regional(asset), {test::Reply::ok(test::Body::pattern(asset.byteLength))});
  ASSERT_TRUE(load(asset));
  EXPECT_EQ(requests_for(regional(asset)), 1u);
  EXPECT_EQ(requests_for(asset.path), 0u);
  // The earliest request the server saw, the region query, must be sent with no-store.
  EXPECT_EQ(server->requests().front().header("Cache-Control"), "no-store");
}

TEST_F(Routing, ARegionalFailureFallsBackToTheAssetHost) {
  region_answers(R"({"region":"CN"})");
  const Asset asset = asset_of(50'000);
  server->script(regional(asset), {test::Reply::with_status(404)});
  serve(asset, {test::Reply::with_status(403)});
  // The regional 404 sends the load to the asset host, whose 403 earns no retry, so each path is
  // asked exactly once.
  EXPECT_EQ(load(asset).error(), LoadOutcome::http(403)) << "the asset host's answer is the outcome";
  EXPECT_EQ(requests_for(regional(asset)), 1u);
  EXPECT_EQ(requests_for(asset.path), 1u);
}

TEST_F(Routing, ARegionalStorageFailureEndsTheLoad) {
  region_answers(R"({"region":"CN"})");
  const Asset asset = asset_of(50'000);
  server->script(regional(asset), {test::Reply::ok(test::Body::pattern(asset.byteLength))});
  // A directory where the object belongs makes the regional download fail as storage, and the load
  // ends there without trying the asset host.
  std::filesystem::create_directories(object_path(assets->dirs.cache, asset));
  EXPECT_EQ(load(asset).error(), LoadOutcome::of(LoadCode::storage));
  EXPECT_EQ(requests_for(asset.path), 0u);
}

TEST_F(Routing, TheAssetHostIsTriedAtMostTwice) {
  region_answers(R"({"region":"US"})");
  struct Case {
    const char* what;
    std::vector<test::Reply> replies;
    bool succeeds;
    std::optional<LoadOutcome> failure;
    std::size_t attempts;
  };
  int n = 0;
  for (auto make :
       {+[](std::uint64_t size) {
          return Case{
              "503 then 200", {test::Reply::with_status(503), test::Reply::ok(test::Body::pattern(size))}, true, {}, 2};
        },
        +[](std::uint64_t) {
          return Case{"404", {test::Reply::with_status(404)}, false, LoadOutcome::http(404), 1};
        },
        +[](std::uint64_t) {
          // One 429 reply is scripted, yet two requests are expected.
          return Case{"429 twice", {test::Reply::with_status(429)}, false, LoadOutcome::http(429), 2};
        }}) {
    // The sizes are 20,004, 20,008 and 20,012, so each case gets its own digest and path; the
    // request ids are 1, 2 and 3.
    const Asset asset = asset_of(20'000 + 4 * ++n);
    const Case c = make(asset.byteLength);
    serve(asset, c.replies);
    auto result = load(asset, request_id(n));
    EXPECT_EQ(result.has_value(), c.succeeds) << c.what;
    if (c.failure) {
      EXPECT_EQ(result.error(), *c.failure) << c.what;
    }
    EXPECT_EQ(requests_for(asset.path), c.attempts) << c.what;
    EXPECT_EQ(requests_for(regional(asset)), 0u) << c.what;
  }
  // Three loads share a single region query; the last journal entry comes from the 429 case.
  EXPECT_EQ(requests_for("/api/map-region"), 1u) << "asked once per run";
  const auto last = assets->journal.copy_journal_entries().back();
  EXPECT_EQ(last.phase, "http");
  EXPECT_EQ(last.httpStatus, 429);
}

TEST_F(Routing, ASlowRegionAnswerIsFalseForTheWholeRun) {
  // Answered long after the client's wait for the region has ended.
  test::Reply slow = test::Reply::ok(test::Body::text(R"({"region":"CN"})"));
  // Sixty seconds is far past the client's wait, so the region is settled as false.
  slow.head_delay = std::chrono::seconds(60);
  server->script("/api/map-region", {slow});
  const Asset asset = asset_of(10'000);
  serve_ok(asset);
  ASSERT_TRUE(load(asset));
  EXPECT_EQ(assets->region.get(), false);
  // Removing the cached copy forces a second download, which reuses the settled answer: no new
  // region query and no regional request.
  std::filesystem::remove(object_path(assets->dirs.cache, asset));
  ASSERT_TRUE(load(asset, request_id(2)));
  EXPECT_EQ(requests_for("/api/map-region"), 1u);
  EXPECT_EQ(requests_for(regional(asset)), 0u);
}

TEST_F(Routing, ACancelledFirstQueryIsAskedAgain) {
  // The first query is still unanswered when its load is cancelled, however slow the machine.
  test::Reply slow = test::Reply::ok(test::Body::text(R"({"region":"CN"})"));
  slow.head_delay = std::chrono::seconds(60);
  server->script("/api/map-region", {slow, test::Reply::ok(test::Body::text(R"({"region":"CN"})"))});
  const Asset asset = asset_of(10'000);
  server->script(regional(asset), {test::Reply::ok(test::Body::pattern(asset.byteLength))});

  auto first = start_load(asset, request_id(1));
  ASSERT_TRUE(testing::eventually([&] { return requests_for("/api/map-region") == 1; }));
  // Cancelled while the region query is still outstanding, so the region stays unknown (nullopt)
  // and is not set to false.
  cancel_active_map_loads(*assets);
  EXPECT_EQ(first.wait()->error(), LoadOutcome::of(LoadCode::cancelled));
  EXPECT_EQ(assets->region.get(), std::nullopt);

  ASSERT_TRUE(load(asset, request_id(2)));
  // The second query returns CN, making the region true.
  EXPECT_EQ(requests_for("/api/map-region"), 2u);
  EXPECT_EQ(assets->region.get(), true);
}

TEST_F(Routing, ConcurrentFirstLoadsShareOneQuery) {
  test::Reply slow = test::Reply::ok(test::Body::text(R"({"region":"CN"})"));
  // A 200 ms delay keeps the query open while both loads start, and both must wait on that one
  // query.
  slow.head_delay = std::chrono::milliseconds(200);
  server->script("/api/map-region", {slow});
  const Asset a = asset_of(10'000), b = asset_of(10'004, "split", "split-test.glb");
  server->script(regional(a), {test::Reply::ok(test::Body::pattern(a.byteLength))});
  server->script(regional(b), {test::Reply::ok(test::Body::pattern(b.byteLength))});
  auto first = start_load(a, request_id(1));
  auto second = start_load(b, request_id(2));
  EXPECT_TRUE(first.wait()->has_value());
  EXPECT_TRUE(second.wait()->has_value());
  EXPECT_EQ(requests_for("/api/map-region"), 1u);
}

}  // namespace
}  // namespace tolvenmark::map_assets
