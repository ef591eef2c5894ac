// The main window's navigation and new-window policy, as a table of destinations.
#include "src/windows/window_labels.h"
#include "tests/integration/app/harness.h"

namespace tolvenmark::testing {
namespace {

// These helpers are called inside the test body, after SetUp, rather than when the static case
// table is built.
std::string site_url() { return url_policy::site_base_url()->href(); }
std::string site_origin_text() { return url_policy::site_base_url()->origin().serialize(); }

// name becomes the test's suffix. url is built when the test runs. allowed says whether main ends
// on the url. destination is the category written in the navigation-policy record.
// opened_in_browser says whether the url goes to the default browser.
struct NavigationCase {
  const char* name;
  std::function<std::string()> url;
  bool allowed;
  const char* destination;
  bool opened_in_browser;
};

class Navigation : public AppTest, public ::testing::WithParamInterface<NavigationCase> {};

TEST_P(Navigation, DecidesRecordsAndHandsOnAsThePolicySays) {
  const auto& c = GetParam();
  start();
  // The connection generation is taken before navigating, so the change can be measured.
  const auto generation = startup_state().generation;
  const std::string url = c.url();
  app->page_navigates(windows::kMainWindow, url);
  app->pump();

  auto decisions = events_named("navigation-policy");
  ASSERT_FALSE(decisions.empty());
  // The last navigation-policy record must match exactly, for example
  // {"allowed":false,"destination":"other"} for the about:blank case.
  EXPECT_EQ(decisions.back().details, std::string(R"({"allowed":)") + (c.allowed ? "true" : "false") +
                                          R"(,"destination":")" + c.destination + "\"}");
  const bool site = std::string_view(c.destination) == "site";
  // A site destination raises the generation by one and the help page by two, while every other
  // destination leaves it unchanged. For example, a generation of g becomes g+2 for HelpPage.
  EXPECT_EQ(startup_state().generation,
            generation + (site ? 1 : 0) + (std::string_view(c.destination) == "help" ? 2 : 0));
  if (site) {
    // The target recorded is the URL after parsing, in its normalized href form.
    EXPECT_EQ(startup_state().target, url::parse(url)->href());
  }
  if (c.allowed) {
    EXPECT_EQ(main_url(), url);
  } else {
    // A refused navigation leaves main on startup.html, where start left it.
    EXPECT_EQ(main_url(), local_page("startup.html"));
  }
  // Of these cases only ExternalHttps is handed to the browser. The site URL with credentials and
  // the other schemes are neither loaded nor opened.
  EXPECT_EQ(app->opened_urls(), c.opened_in_browser ? std::vector<std::string>{url} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Policy, Navigation,
    ::testing::Values(
        NavigationCase{"SiteTrainer", [] { return site_url(); }, true, "site", false},
        NavigationCase{"SiteOtherPath", [] { return site_origin_text() + "/news/?page=2"; }, true,
                       "site", false},
        NavigationCase{"HelpPage", [] { return local_page("index.html"); }, true, "help", false},
        NavigationCase{"StartPage", [] { return local_page("startup.html"); }, true, "startup",
                       false},
        // The local page origin is not a web origin here, so the library page is not handed on.
        NavigationCase{"LibraryPage", [] { return local_page("library.html"); }, false, "library",
                       false},
        NavigationCase{"HelpPageWithQuery", [] { return local_page("index.html?x"); }, false,
                       "other", false},
        NavigationCase{"ExternalHttps", [] { return std::string("https://elsewhere.example/a"); },
                       false, "other", true},
        NavigationCase{"SiteWithCredentials",
                       [] {
                         auto base = url_policy::site_base_url();
                         // The site's own scheme and host, with a user and password added: the
                         // navigation is refused and classed as other.
                         return base->scheme() + "://user:pw@" + base->host() + "/trainer/";
                       },
                       false, "other", false},
        NavigationCase{"About", [] { return std::string("about:blank"); }, false, "other", false},
        NavigationCase{"Data", [] { return std::string("data:text/html,x"); }, false, "other", false},
        NavigationCase{"File", [] { return std::string("file:///etc/hosts"); }, false, "other", false},
        NavigationCase{"CustomScheme", [] { return std::string("steam://run/1"); }, false, "other",
                       false}),
    [](const ::testing::TestParamInfo<NavigationCase>& p) { return std::string(p.param.name); });

class NewWindow : public AppTest {};

TEST_F(NewWindow, IsNeverOpenedAndTheSiteGoesIntoMainInstead) {
  start();
  // A new-window request for a site URL is loaded in main instead, and the generation then reads
  // 2.
  app->page_opens_window(windows::kMainWindow, site_origin() + "/trainer/?map=dust");
  app->pump();
  EXPECT_EQ(main_url(), site_origin() + "/trainer/?map=dust");
  EXPECT_EQ(startup_state().generation, 2u);

  app->page_opens_window(windows::kMainWindow, "https://elsewhere.example/");
  app->page_opens_window(windows::kMainWindow, "mailto:someone@example.com");
  app->pump();
  // The off-site https URL goes to the browser, while mailto is neither opened nor loaded. In both
  // cases main stays the only window.
  EXPECT_EQ(app->opened_urls(), std::vector<std::string>{"https://elsewhere.example/"});
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{std::string(windows::kMainWindow)});
}

// The runtime log's ring keeps the start for the diagnostics export however many windows a page asks
// for: a request records nothing of its own; the hand-offs the limit drops are counted in one event.
TEST_F(NewWindow, AFloodOfThemLeavesTheStartInTheLog) {
  start();
  const auto before = events();
  ASSERT_EQ(count_events("startup"), 1u);
  // 200 requests without a user gesture: only three are opened and the other 197 are dropped.
  for (int n = 0; n < 200; ++n) {
    app->page_opens_window(windows::kMainWindow, "https://elsewhere.example/" + std::to_string(n));
  }
  app->pump();
  // Moving time forward a second lets the runtime's timer write the single drop record.
  app->advance(std::chrono::seconds(1));
  ASSERT_TRUE(app->pump_until([&] { return count_events("external-open-dropped") == 1; }, std::chrono::seconds(2)));
  const auto after = events();
  // Exactly one event is added, and every earlier entry is unchanged, so no request was logged on
  // its own and the startup event is still there.
  ASSERT_EQ(after.size(), before.size() + 1) << ::testing::PrintToString(event_names());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_EQ(after.back().details, R"({"dropped":197})");
  EXPECT_EQ(app->opened_urls().size(), 3u);
}

TEST_F(NewWindow, AFailedBrowserStartIsReportedOnStandardErrorOnly) {
  start();
  // Every open_url request fails with no handler from here on.
  app->fail_request("", "open_url", "no handler");
  ::testing::internal::CaptureStderr();
  app->page_opens_window(windows::kMainWindow, "https://elsewhere.example/");
  app->page_navigates(windows::kMainWindow, "https://elsewhere.example/b");
  app->pump();
  auto written = ::testing::internal::GetCapturedStderr();
  // A new window and an off-site navigation each write one line, and nothing else reaches standard
  // error.
  EXPECT_EQ(written, "打开外部链接失败：no handler\n打开外部链接失败：no handler\n");
}

// A page's script hands off-site URLs to the default browser as fast as it can: a few a second go,
// the rest are dropped and counted in the runtime log. What the user's own click starts still goes.
class HandOffs : public AppTest {
 protected:
  std::vector<std::string> dropped_records() const {
    std::vector<std::string> details;
    for (const auto& event : events_named("external-open-dropped")) details.push_back(event.details);
    return details;
  }
  // The record is written from a timer of the runtime's workers, through the main loop.
  bool recorded(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    // Returns false if fewer than count records have appeared within the limit.
    return app->pump_until([&] { return dropped_records().size() >= count; }, limit);
  }
};

TEST_F(HandOffs, AFewASecondGoWithoutAGestureAndTheRestAreDroppedAndRecorded) {
  start();
  const auto decided_before = count_events("navigation-policy");
  auto elsewhere = [](int n) { return "https://elsewhere.example/" + std::to_string(n); };
  // 25 requests without a gesture: the first three go and the other 22 are dropped. Requests 100
  // and 101 carry a gesture and go anyway.
  for (int n = 0; n < 20; ++n) app->page_navigates(windows::kMainWindow, elsewhere(n));
  for (int n = 20; n < 25; ++n) app->page_opens_window(windows::kMainWindow, elsewhere(n));
  app->page_navigates(windows::kMainWindow, elsewhere(100), shell::UserGesture::yes);
  app->page_opens_window(windows::kMainWindow, elsewhere(101), shell::UserGesture::yes);
  app->pump();
  EXPECT_EQ(app->opened_urls(),
            (std::vector<std::string>{elsewhere(0), elsewhere(1), elsewhere(2), elsewhere(100), elsewhere(101)}));
  // Twenty-one records come from the twenty navigations plus the one with a gesture, because
  // new-window requests add none.
  EXPECT_EQ(count_events("navigation-policy") - decided_before, 21u)
      << "every navigation is still decided and recorded";
  // At 999 ms after the first drop nothing is recorded yet. The extra millisecond reaches one
  // second, and the record appears.
  app->advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(recorded(1, std::chrono::milliseconds(200)))
      << "the drops are recorded together, a second after the first";
  app->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(recorded(1));
  EXPECT_EQ(dropped_records(), std::vector<std::string>{R"({"dropped":22})"});

  // A second after the first of them, the page may hand off again: one more each time one leaves
  // the last second.
  app->page_navigates(windows::kMainWindow, elsewhere(200));
  app->page_navigates(windows::kMainWindow, elsewhere(201));
  app->pump();
  // 200 and 201 go at about one second. Half a second later 202 goes, making three in the last
  // second, and 203 is dropped. 600 ms after that, 200 and 201 have left the last second, so 204
  // goes.
  app->advance(std::chrono::milliseconds(500));
  app->page_navigates(windows::kMainWindow, elsewhere(202));
  app->page_navigates(windows::kMainWindow, elsewhere(203));
  app->pump();
  app->advance(std::chrono::milliseconds(600));
  app->page_navigates(windows::kMainWindow, elsewhere(204));
  app->pump();
  const auto opened = app->opened_urls();
  // Skips the first batch's five opened URLs.
  EXPECT_EQ(std::vector<std::string>(opened.begin() + 5, opened.end()),
            (std::vector<std::string>{elsewhere(200), elsewhere(201), elsewhere(202), elsewhere(204)}));
  app->advance(std::chrono::seconds(2));
  EXPECT_TRUE(recorded(2));
  // The second record counts only 203.
  EXPECT_EQ(dropped_records(), (std::vector<std::string>{R"({"dropped":22})", R"({"dropped":1})"}));
}

}  // namespace
}  // namespace tolvenmark::testing
