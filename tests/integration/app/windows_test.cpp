// The windows on the simulated desktop: placement on the monitors, fullscreen with its saved
// placement, the F11 handler, the webview's events and settings, and the map library window.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "src/windows/fullscreen.h"
#include "src/windows/window_labels.h"
#include "tests/integration/app/harness.h"

namespace tolvenmark::testing {
namespace {

using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::sim::Placement;

// The simulated desktop's frame: outer = inner + (16, 39).
constexpr std::uint32_t kFrameW = 16, kFrameH = 39;

// Drives the simulated desktop through the harness's app to check how the main window's saved
// placement is kept on a monitor, how fullscreen saves the windowed placement to a file under the
// config directory and reads it back, and how F11, the webview's handlers and settings, and the
// map library window behave. The Windows fixture starts the app with chosen monitors, a primary
// index and an optional saved main-window placement, and activate() fires a menu item and then
// pumps so its effects land. Parameterised suites feed case tables through that fixture. Other
// tests hold the F11 toggle's thread at gates, or make simulated controller calls fail before the
// run. Each check reads back window state, recorded events or captured standard error.
Monitor monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return Monitor{std::move(name), {w, h + 40}, {x, y}, 1.0, {{x, y}, {w, h}}};
}

class Windows : public AppTest {
 protected:
  // Copies the default options and overrides only the monitors and the primary index; the saved
  // placement is keyed by the main window's label and is set only when one is given.
  void start_with(std::vector<Monitor> monitors, std::optional<std::size_t> primary,
                  std::optional<Placement> saved_main = std::nullopt) {
    auto with = options();
    with.monitors = std::move(monitors);
    with.primary_monitor = primary;
    if (saved_main) with.saved_placements[std::string(windows::kMainWindow)] = *saved_main;
    start(with);
  }
  // activate_menu only queues the request, as the menu bar test shows by checking before and
  // after; the pump is what lets the window manager act on it.
  void activate(std::string_view id) {
    app->activate_menu(id);
    app->pump();
  }
  // Fullscreen writes the windowed placement into this file and reads it back when leaving; tests
  // also write it themselves to simulate an earlier run.
  std::filesystem::path fullscreen_file() const { return dir / "config" / ".fullscreen-window.json"; }
};

// One row of RestoredPlacement: the monitors and primary to start with, the main window's saved
// placement, and the inner size and outer position expected after both checks.
struct PlacementCase {
  const char* name;
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;
  Placement saved;
  PhysicalSize inner;         // afterwards
  PhysicalPosition position;  // afterwards
};

class RestoredPlacement : public Windows, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(RestoredPlacement, IsKeptOnAMonitorAtStartAndAfterASecondLaunch) {
  const auto& c = GetParam();
  start_with(c.monitors, c.primary, c.saved);
  EXPECT_EQ(main_window()->inner_size, c.inner);
  EXPECT_EQ(main_window()->outer_position, c.position);

  // The same placement reached later is corrected when a second launch brings the window forward.
  app->place_window(windows::kMainWindow, c.saved);
  // A second launch with no arguments and the root path; pumping lets the app bring the window
  // forward, which runs the on-monitor check again.
  app->launch_second_instance({}, "/");
  app->pump();
  EXPECT_EQ(main_window()->inner_size, c.inner);
  EXPECT_EQ(main_window()->outer_position, c.position);
}

// monitor() adds 40 to the height for the full monitor, so each work area here is exactly the
// width and height given, e.g. 1920 × 1040 for one.
const std::vector<Monitor> kOne{monitor("one", 0, 0, 1920, 1040)};
const std::vector<Monitor> kTwo{monitor("left", 0, 0, 1920, 1040), monitor("right", 1920, 0, 1600, 860)};

// Worked from kOne's 1920 × 1040 work area: a corrected window's inner size is the saved size plus
// the frame (1280 + 16, 800 + 39 = 1296 × 839), and it is centred across at x = (1920 − 1296) / 2
// = 312, y 100. Overlaps160 keeps x 1760 because 1920 − 1760 leaves 160 pixels of its width on the
// monitor, while 1761 leaves 159 and is moved. In WiderThanEveryMonitor the primary is right, so
// the width becomes 1600 at x 1920, and y = (860 − 839) / 2, rounded down to 10.
INSTANTIATE_TEST_SUITE_P(
    Windows, RestoredPlacement,
    ::testing::Values(
        PlacementCase{"FitsAndStays", kOne, 0, {{1280, 800}, {100, 100}}, {1280, 800}, {100, 100}},
        // The title bar 20 pixels above the bottom: less than 32 pixels inside.
        PlacementCase{
            "TitleBarTooLow", kOne, 0, {{1280, 800}, {100, 1020}}, {1280 + kFrameW, 800 + kFrameH}, {312, 100}},
        PlacementCase{"AboveTheTop", kOne, 0, {{1280, 800}, {100, -1}}, {1296, 839}, {312, 100}},
        PlacementCase{"Overlaps160", kOne, 0, {{1280, 800}, {1760, 100}}, {1280, 800}, {1760, 100}},
        PlacementCase{"Overlaps159", kOne, 0, {{1280, 800}, {1761, 100}}, {1296, 839}, {312, 100}},
        PlacementCase{"OnTheSecondMonitor", kTwo, 0, {{1280, 800}, {2000, 10}}, {1280, 800}, {2000, 10}},
        // Wider than every work area: shrunk to the primary's width as inner width, and centred.
        PlacementCase{"WiderThanEveryMonitor", kTwo, 1, {{3000, 800}, {0, 0}}, {1600, 839}, {1920, 10}},
        PlacementCase{"NoPrimaryTakesTheFirst", kTwo, std::nullopt, {{1280, 800}, {-5000, 0}}, {1296, 839}, {312, 100}},
        PlacementCase{"MaximizedIsNeverMoved", kOne, 0, {{1280, 800}, {-5000, 0}, true}, {1280, 800}, {-5000, 0}},
        PlacementCase{"NoMonitorsAtAll", {}, std::nullopt, {{1280, 800}, {-5000, 0}}, {1280, 800}, {-5000, 0}}),
    [](const ::testing::TestParamInfo<PlacementCase>& p) { return std::string(p.param.name); });

TEST_F(Windows, FullscreenSavesTheWindowedPlacementAndRestoresIt) {
  start_with(kOne, 0, Placement{{1200, 700}, {120, 64}});
  activate("fullscreen");
  EXPECT_TRUE(main_window()->fullscreen);
  EXPECT_FALSE(main_window()->menu_visible);
  // The JSON holds the placement from before the switch, with its keys in this order and maximized
  // false because the window was windowed.
  EXPECT_EQ(file_text(fullscreen_file()), R"({"width":1200,"height":700,"x":120,"y":64,"maximized":false})");

  app->place_window(windows::kMainWindow, {{1920, 1040}, {0, 0}, false, true});  // what fullscreen did to it
  activate("fullscreen");
  EXPECT_FALSE(main_window()->fullscreen);
  EXPECT_TRUE(main_window()->menu_visible);
  // These values match the file, not the 1920 × 1040 placement set just before, so leaving
  // fullscreen took the saved placement.
  EXPECT_EQ(main_window()->inner_size, (PhysicalSize{1200, 700}));
  EXPECT_EQ(main_window()->outer_position, (PhysicalPosition{120, 64}));
}

// The file is replaced whole, never rewritten in place: a reader that opened the old one still
// reads it complete, and no temporary file stays beside it.
TEST_F(Windows, FullscreenReplacesTheSavedPlacementWhole) {
  start_with(kOne, 0, Placement{{1200, 700}, {120, 64}});
  const std::string old_text = R"({"width":800,"height":600,"x":1,"y":2,"maximized":false})";
  // An earlier run's file is written first, so there is an old version for the held stream to keep
  // reading.
  std::filesystem::create_directories(fullscreen_file().parent_path());
  std::ofstream(fullscreen_file(), std::ios::binary) << old_text;
  // Opened before the switch and read only after it; its contents must still be the old text.
  std::ifstream held(fullscreen_file(), std::ios::binary);
  activate("fullscreen");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), old_text);
  EXPECT_EQ(file_text(fullscreen_file()), R"({"width":1200,"height":700,"x":120,"y":64,"maximized":false})");
  // No file with a .tmp extension may remain in the config directory after the replacement.
  for (const auto& entry : std::filesystem::directory_iterator(fullscreen_file().parent_path())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

TEST_F(Windows, TheMenuBarFollowsTheWindowManagersConfirmationNotTheRequest) {
  start_with(kOne, 0, Placement{{1200, 700}, {120, 64}});
  app->activate_menu("fullscreen");
  // Asked, not yet confirmed: the window and its menu bar are as they were.
  EXPECT_FALSE(main_window()->fullscreen);
  EXPECT_TRUE(main_window()->menu_visible);
  // Pumping lets the simulated window manager confirm the switch, and only then is the menu bar
  // hidden.
  app->pump();
  EXPECT_TRUE(main_window()->fullscreen);
  EXPECT_FALSE(main_window()->menu_visible);

  // The desktop ends fullscreen on its own: the menu bar comes back; no switch of ours was leaving,
  // so the desktop's placement stays.
  app->place_window(windows::kMainWindow, {{1920, 1040}, {0, 0}, false, false});
  app->pump();
  EXPECT_TRUE(main_window()->menu_visible);
  // 1920 × 1040 is what the desktop set, not the 1200 × 700 saved at start, so no restore ran.
  EXPECT_EQ(main_window()->inner_size, (PhysicalSize{1920, 1040}));
}

TEST_F(Windows, FullscreenFromAMaximizedWindowComesBackMaximized) {
  start_with(kOne, 0, Placement{{1280, 800}, {100, 100}, true});
  activate("fullscreen");
  // The file keeps the size and position of the start placement with maximized true, and leaving
  // fullscreen maximizes the window again.
  EXPECT_EQ(file_text(fullscreen_file()), R"({"width":1280,"height":800,"x":100,"y":100,"maximized":true})");
  activate("fullscreen");
  EXPECT_TRUE(main_window()->maximized);
  EXPECT_FALSE(main_window()->fullscreen);
}

// A point where a thread waits until the test lets it on.
class Gate {
 public:
  // Sets the flag under the lock before notifying, so a thread that is checking it in pass()
  // cannot miss the wake-up; every waiter is released, and later pass() calls return at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // Blocks until open() has run; the predicate form rechecks the flag after each wake, so a
  // spurious wake-up does not let the thread through.
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  // Never reset, so a Gate opens once for the rest of the test.
  bool open_ = false;
};

// The F11 task switches from a thread of its own, and the system may stop that thread between any
// two of its requests: here right after it has read the confirmed fullscreen state, while the user
// leaves fullscreen from the menu. Its menu bar request, arriving late, must not hide the menu bar of
// the window that is windowed again by then.
TEST_F(Windows, ALateToggleOnAnotherThreadLeavesTheMenuBarAsTheWindowIsNow) {
  start_with(kOne, 0, Placement{{1200, 700}, {120, 64}});
  Gate confirmed, left;
  std::atomic<bool> asked{false}, held{false}, done{false};
  // Runs on the toggler's thread for each request it makes: set_fullscreen marks that the switch
  // was asked, an is_fullscreen read after that waits at the confirmed gate, and any menu bar
  // request waits at the left gate.
  app->watch_requests_off_main([&](std::string_view, std::string_view request) {
    if (request == "set_fullscreen") {
      asked = true;
    } else if (request == "is_fullscreen" && asked) {
      confirmed.pass();  // as a window manager that confirms before the request returns
    } else if (request == "hide_menu" || request == "show_menu") {
      held = true;
      left.pass();
    }
  });
  // The toggle runs away from the main thread, as F11's does; its result is discarded because the
  // test judges only the window afterwards.
  std::thread toggler([&] {
    (void)windows::toggle_fullscreen(*app, *app->get_webview_window(windows::kMainWindow));
    done = true;
  });
  // Pumping lets the requested switch take effect while the toggler waits at the confirmed gate.
  EXPECT_TRUE(app->pump_until([&] { return main_window()->fullscreen; }));
  confirmed.open();
  // Either the toggle has finished, or it is now parked at the left gate with its menu bar
  // request.
  EXPECT_TRUE(app->pump_until([&] { return done || held; })) << "the toggle neither ended nor asked for the menu bar";
  // The user leaves fullscreen while the toggler is held, and pumping continues until the window
  // is windowed with its menu bar back.
  activate("fullscreen");
  EXPECT_TRUE(app->pump_until([&] { return !main_window()->fullscreen && main_window()->menu_visible; }));
  // Releasing the held menu bar request only now puts it after the user's exit.
  left.open();
  EXPECT_TRUE(app->pump_until([&] { return done.load(); }));
  toggler.join();
  app->watch_requests_off_main({});  // it holds this test's gates
  app->pump();
  EXPECT_FALSE(main_window()->fullscreen);
  EXPECT_TRUE(main_window()->menu_visible) << "the window is windowed without its menu bar";
}

// One row of LeavingFullscreen: the file's text or no file, whether the restore error must appear
// on standard error, and the window's outer position after leaving.
struct RestoreCase {
  const char* name;
  std::optional<std::string> file;  // none: no file
  bool restore_fails;
  PhysicalPosition position;  // afterwards
};

class LeavingFullscreen : public Windows, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(LeavingFullscreen, AfterAStartInFullscreen) {
  const auto& c = GetParam();
  // Written before the start, as a file left by an earlier run would be.
  if (c.file) {
    std::filesystem::create_directories(fullscreen_file().parent_path());
    std::ofstream(fullscreen_file(), std::ios::binary) << *c.file;
  }
  // The window-position store brings it back fullscreen, placed off every monitor underneath.
  start_with(kOne, 0, Placement{{1280, 800}, {-5000, 0}, false, true});
  EXPECT_TRUE(main_window()->fullscreen);
  EXPECT_FALSE(main_window()->menu_visible);

  ::testing::internal::CaptureStderr();
  activate("fullscreen");
  const auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(main_window()->fullscreen);
  EXPECT_TRUE(main_window()->menu_visible);
  // The restore error prefix must appear exactly in the cases marked as failing.
  EXPECT_EQ(errors.find("恢复全屏前窗口位置失败：") != std::string::npos, c.restore_fails) << errors;
  EXPECT_EQ(main_window()->outer_position, c.position);
  // A failed restore is reported only on standard error; the menu action itself does not count as
  // failed.
  EXPECT_EQ(count_events("menu-action-failed"), 0u);
}

// Every case starts at x −5000, off the monitor. Where nothing usable is restored, the window ends
// centred as in the placement suite, at (312, 100). The array form is accepted like the object
// form.
INSTANTIATE_TEST_SUITE_P(
    Windows, LeavingFullscreen,
    ::testing::Values(
        RestoreCase{
            "FileFromAnEarlierRun", R"({"width":1000,"height":700,"x":50,"y":40,"maximized":false})", false, {50, 40}},
        RestoreCase{"ArrayForm", R"([1000,700,50,40,false])", false, {50, 40}},
        // A zero width restores nothing: the on-monitor check moves the window back.
        RestoreCase{"ZeroWidth", R"({"width":0,"height":700,"x":50,"y":40,"maximized":false})", false, {312, 100}},
        RestoreCase{"MissingHeight", R"({"width":800})", true, {312, 100}},
        RestoreCase{"NoFile", std::nullopt, true, {312, 100}}),
    [](const ::testing::TestParamInfo<RestoreCase>& p) { return std::string(p.param.name); });

TEST_F(Windows, TheRestoreErrorNamesTheMissingMember) {
  std::filesystem::create_directories(fullscreen_file().parent_path());
  std::ofstream(fullscreen_file(), std::ios::binary) << R"({"width":800})";
  // Started fullscreen, so the menu action leaves fullscreen and reads the file.
  start_with(kOne, 0, Placement{{1280, 800}, {100, 100}, false, true});
  ::testing::internal::CaptureStderr();
  activate("fullscreen");
  // After the fixed prefix, the error text carries the parser's message naming the absent field.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("恢复全屏前窗口位置失败：missing field `height`"),
            std::string::npos);
}

// One key event for the F11 suite: the key, its modifiers and kind, whether it repeats a held key,
// and the expected handled flag and toggle.
struct KeyCase {
  const char* name;
  std::uint32_t key;
  shell::KeyModifiers modifiers;
  shell::KeyEventKind kind;
  bool was_down;
  bool handled;
  bool toggles;
};

class F11 : public Windows, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(F11, OnlyABareFirstKeyDownToggles) {
  const auto& c = GetParam();
  start();
  // Returns the event as the handler left it and the result each handler answered; a single S_OK
  // means one handler ran and succeeded.
  auto [event, answers] =
      app->press_key(windows::kMainWindow,
                     {.virtual_key = c.key, .modifiers = c.modifiers, .kind = c.kind, .was_key_down = c.was_down});
  EXPECT_EQ(answers, std::vector<shell::HResult>{shell::kS_OK});
  EXPECT_EQ(event.handled, c.handled);
  // A toggle is judged by fullscreen with the menu bar hidden; otherwise settle() lets queued work
  // run before checking that nothing switched.
  if (c.toggles) {
    EXPECT_TRUE(app->pump_until([&] { return main_window()->fullscreen && !main_window()->menu_visible; }));
  } else {
    settle();
    EXPECT_FALSE(main_window()->fullscreen);
  }
}

constexpr std::uint32_t kF11 = shell::kVirtualKeyF11;
constexpr auto kDown = shell::KeyEventKind::key_down;

// Auto-repeat, key-up and system key-down are marked handled without toggling; any modifier, or
// another key, leaves the event unhandled.
INSTANTIATE_TEST_SUITE_P(
    Windows, F11,
    ::testing::Values(KeyCase{"BareKeyDown", kF11, {}, kDown, false, true, true},
                      KeyCase{"AutoRepeat", kF11, {}, kDown, true, true, false},
                      KeyCase{"KeyUp", kF11, {}, shell::KeyEventKind::key_up, true, true, false},
                      KeyCase{"SystemKeyDown", kF11, {}, shell::KeyEventKind::system_key_down, false, true, false},
                      KeyCase{"Ctrl", kF11, {.control = true}, kDown, false, false, false},
                      KeyCase{"Shift", kF11, {.shift = true}, kDown, false, false, false},
                      KeyCase{"Alt", kF11, {.alt = true}, kDown, false, false, false},
                      KeyCase{"LeftWin", kF11, {.left_super = true}, kDown, false, false, false},
                      KeyCase{"RightWin", kF11, {.right_super = true}, kDown, false, false, false},
                      KeyCase{"F5", 0x74, {}, kDown, false, false, false}),
    [](const ::testing::TestParamInfo<KeyCase>& p) { return std::string(p.param.name); });

TEST_F(Windows, AFailingKeyReadStopsTheHandlerWithItsResult) {
  start();
  // Reading the event kind fails with E_FAIL; the handler answers with that same result, still
  // marks the event handled, and does not toggle.
  auto [event, answers] = app->press_key(
      windows::kMainWindow,
      {.virtual_key = kF11, .modifiers = {}, .kind = std::unexpected(shell::kE_FAIL), .was_key_down = false});
  EXPECT_EQ(answers, std::vector<shell::HResult>{shell::kE_FAIL});
  EXPECT_TRUE(event.handled);
  settle();
  EXPECT_FALSE(main_window()->fullscreen);
}

TEST_F(Windows, TheMainWebviewHasItsHandlersAndSettings) {
  start();
  auto main = main_window();
  // Browser accelerator keys and zoom control are switched off, and each handler is registered
  // exactly once on the main webview.
  EXPECT_EQ(main->browser_accelerator_keys_enabled, false);
  EXPECT_EQ(main->zoom_control_enabled, false);
  EXPECT_EQ(main->accelerator_key_handlers, 1u);
  EXPECT_EQ(main->navigation_starting_handlers, 1u);
  EXPECT_EQ(main->navigation_completed_handlers, 1u);
  EXPECT_EQ(main->process_failed_handlers, 1u);
  auto attached = events_named("webview-attached");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].window, windows::kMainWindow);
  // The attached event's details open with the browser process id.
  EXPECT_TRUE(attached[0].details.starts_with("{\"browserPid\":")) << attached[0].details;
}

TEST_F(Windows, NavigationEventsCarryTheStatusAsTheBrowserReportsIt) {
  // Scripted pages: one answers 404, the other gives no HTTP status at all.
  script_page(site + "missing", {.http_status = 404});
  script_page(site + "old-runtime", {.http_status = std::nullopt});
  start();
  app->page_navigates(windows::kMainWindow, site + "missing");
  app->pump();
  auto completed = events_named("navigation-completed");
  // Index 0 is the start page's navigation, so the scripted load is navigation 2 and the next one
  // is 3.
  ASSERT_EQ(completed.size(), 2u);
  // A 404 is still recorded with success true and web error 0; the status is passed on as the
  // browser reports it, not judged.
  EXPECT_EQ(completed[1].details, R"({"httpStatus":404,"navigationId":2,"success":true,"webErrorStatus":0})");
  EXPECT_EQ(events_named("navigation-started")[1].details, R"({"navigationId":2,"redirected":false})");

  app->page_navigates(windows::kMainWindow, site + "old-runtime");
  app->pump();
  // When the browser gives no status, the field is null rather than left out.
  EXPECT_EQ(events_named("navigation-completed").back().details,
            R"({"httpStatus":null,"navigationId":3,"success":true,"webErrorStatus":0})");
}

// One row of ListenerFailure: the controller call made to fail, the handler counts expected
// afterwards, and whether webview-attached is still recorded.
struct ListenerCase {
  const char* call;
  std::size_t starting, completed, failed;
  bool attached;
};

class ListenerFailure : public Windows, public ::testing::WithParamInterface<ListenerCase> {};

TEST_P(ListenerFailure, IsRecordedAndLeavesTheLaterHandlersUnregistered) {
  const auto& c = GetParam();
  // Installed before the run, so the named controller call returns E_FAIL during the main window's
  // setup.
  before_run = [&](SimApp& sim) { sim.fail_controller(windows::kMainWindow, c.call, shell::kE_FAIL); };
  start();
  // A failing listener does not fail the setup as a whole.
  ASSERT_FALSE(app->setup_error());
  auto failed = events_named("event-listener-failed");
  ASSERT_EQ(failed.size(), 1u);
  // -2147467259 is kE_FAIL read as a signed 32-bit number.
  EXPECT_EQ(failed[0].details, R"({"hresult":-2147467259})");
  EXPECT_EQ(count_events("webview-attached"), c.attached ? 1u : 0u);
  auto main = main_window();
  EXPECT_EQ(main->navigation_starting_handlers, c.starting);
  EXPECT_EQ(main->navigation_completed_handlers, c.completed);
  EXPECT_EQ(main->process_failed_handlers, c.failed);
  // The settings still follow.
  EXPECT_EQ(main->accelerator_key_handlers, 1u);
}

// The calls run in this order and stop at the failing one: a failing browser_process_id registers
// nothing and loses the attached event, and each later failure keeps the handlers registered
// before it.
INSTANTIATE_TEST_SUITE_P(Windows, ListenerFailure,
                         ::testing::Values(ListenerCase{"browser_process_id", 0, 0, 0, false},
                                           ListenerCase{"add_navigation_starting", 0, 0, 0, true},
                                           ListenerCase{"add_navigation_completed", 1, 0, 0, true},
                                           ListenerCase{"add_process_failed", 1, 1, 0, true}),
                         [](const ::testing::TestParamInfo<ListenerCase>& p) {
                           std::string name = p.param.call;
                           // Turns the call name into the test name by dropping its underscores,
                           // e.g. addnavigationstarting.
                           std::erase(name, '_');
                           return name;
                         });

TEST_F(Windows, FailedSettingsAreRecordedReportedAndOpenTheRecoveryDialog) {
  before_run = [](SimApp& sim) {
    // The zoom-control setting fails with E_NOINTERFACE during setup.
    sim.fail_controller(windows::kMainWindow, "set_zoom_control_enabled", shell::kE_NOINTERFACE);
  };
  ::testing::internal::CaptureStderr();
  start();
  // The dialog appears only after pumping, so standard error stays captured until it shows.
  ASSERT_TRUE(app->pump_until([&] { return !dialogs_titled("Tolvenmark · 连接帮助").empty(); }));
  const auto errors = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(app->setup_error());
  auto failed = events_named("webview-settings-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].window, windows::kMainWindow);
  // -2147467262 is kE_NOINTERFACE as a signed 32-bit number; the message below shows the same
  // value in hexadecimal.
  EXPECT_EQ(failed[0].details, R"({"hresult":-2147467262})");
  EXPECT_NE(errors.find("无法配置客户端快捷键，请更新 WebKitGTK 运行库：HRESULT 0x80004002\n"), std::string::npos);
  // The steps after the failing one are not done.
  EXPECT_EQ(main_window()->browser_accelerator_keys_enabled, false);
  EXPECT_EQ(main_window()->accelerator_key_handlers, 0u);
}

TEST_F(Windows, ARefusedControllerRequestFailsTheSetup) {
  // The request for the controller itself is refused, and its text becomes the setup error
  // unchanged.
  before_run = [](SimApp& sim) { sim.fail_request(windows::kMainWindow, "with_controller", "refused"); };
  start();
  EXPECT_EQ(app->setup_error(), "refused");
}

TEST_F(Windows, TheSetupOrderNowIncludesTheProfileAndTheWebviewEvents) {
  start();
  // Event names in the order recorded for a plain start, each prefixed with its window or native;
  // page-load appears twice for the one start page.
  const std::vector<std::string> expected{
      "native startup",         "native profile-selected", "main connection-started", "main window-created",
      "main webview-attached",  "main navigation-policy",  "main navigation-started", "main page-load",
      "main page-load",         "main navigation-completed",
  };
  EXPECT_EQ(event_names(), expected);
}

TEST_F(Windows, TheLibraryWindowIsOneWindowWithItsOwnDefaultSize) {
  auto with = options();
  // A saved placement of the library window is never applied.
  with.saved_placements[std::string(windows::kLibraryWindow)] = Placement{{300, 200}, {5, 5}, true, false};
  start(with);
  activate("map-library");
  auto library = app->window(windows::kLibraryWindow);
  ASSERT_TRUE(library);
  EXPECT_EQ(library->url, local_page("library.html"));
  EXPECT_EQ(library->title, "Tolvenmark · 地图资源");
  // The requested logical size is the window's own default, and an inner size equal to it shows
  // that the saved 300 × 200 maximized placement was not used.
  EXPECT_EQ(library->requested_inner_size, (shell::LogicalSize{800, 680}));
  EXPECT_EQ(library->min_inner_size, (shell::LogicalSize{640, 480}));
  EXPECT_EQ(library->inner_size, (PhysicalSize{800, 680}));
  EXPECT_FALSE(library->maximized);
  // Unlike the main window, the library page gets no initialization scripts and no accelerator key
  // handler, but it does track completed navigations.
  EXPECT_TRUE(library->initialization_scripts.empty());
  EXPECT_EQ(library->navigation_completed_handlers, 1u);
  EXPECT_EQ(library->accelerator_key_handlers, 0u);
  EXPECT_FALSE(library->browser_accelerator_keys_enabled);
  EXPECT_EQ(events_named("webview-attached").back().window, windows::kLibraryWindow);

  // Reopening from the menu while minimized must restore and focus the same window rather than
  // create a second one; the label list still holds exactly two.
  app->minimize_window(windows::kLibraryWindow);
  activate("map-library");
  EXPECT_EQ(app->window_labels(),
            (std::vector<std::string>{std::string(windows::kLibraryWindow), std::string(windows::kMainWindow)}));
  EXPECT_FALSE(app->window(windows::kLibraryWindow)->minimized);
  EXPECT_TRUE(app->window(windows::kLibraryWindow)->focused);

  // What the window-position store keeps when the program exits.
  app->cleanup_before_exit();
  // Only the main window's placement is stored at exit.
  EXPECT_EQ(app->stored_placements().count(std::string(windows::kLibraryWindow)), 0u);
  EXPECT_EQ(app->stored_placements().count(std::string(windows::kMainWindow)), 1u);
}

TEST_F(Windows, TheLibraryWindowStaysOnItsPageAndOpensNothing) {
  start();
  activate("map-library");
  // The main site, another local page, library.html with a query or a fragment, and a foreign
  // origin are all refused; the window stays exactly on library.html.
  for (std::string target : {site, local_page("index.html"), local_page("library.html?x=1"),
                             local_page("library.html#top"), std::string("https://elsewhere.example/")}) {
    app->page_navigates(windows::kLibraryWindow, target);
    app->pump();
    EXPECT_EQ(app->window(windows::kLibraryWindow)->url, local_page("library.html")) << target;
  }
  // Window-open requests from the library page open no external URL and no new window, and the
  // main window stays on its startup page.
  app->page_opens_window(windows::kLibraryWindow, site);
  app->page_opens_window(windows::kLibraryWindow, "https://elsewhere.example/");
  app->pump();
  EXPECT_TRUE(app->opened_urls().empty());
  EXPECT_EQ(app->window_labels().size(), 2u);
  EXPECT_EQ(main_url(), local_page("startup.html"));

  // Closing the library window does not end the app: there is no exit code, and the menu can
  // create the window again.
  app->user_closes(windows::kLibraryWindow);
  app->pump();
  EXPECT_FALSE(app->exit_code());
  activate("map-library");
  EXPECT_TRUE(app->window(windows::kLibraryWindow));
}

TEST_F(Windows, ALibraryWindowThatCannotBeCreatedIsAFailedWindowAction) {
  start();
  // Set after the start, so only the library window's creation fails.
  app->fail_request(windows::kLibraryWindow, "create_window", "no engine");
  ::testing::internal::CaptureStderr();
  activate("map-library");
  // The failure goes to standard error with the request's message, counts as one failed menu
  // action and opens recovery once.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("窗口操作失败：no engine\n"), std::string::npos);
  EXPECT_EQ(count_events("menu-action-failed"), 1u);
  EXPECT_EQ(count_events("recovery-opened"), 1u);
}

}  // namespace
}  // namespace tolvenmark::testing
