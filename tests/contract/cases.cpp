// The one table of the shell contract. Every case runs on the simulated shell and on the GTK shell;
// a case the GTK shell does not pass yet names the fault in gtk_pending and runs on the simulated
// shell alone until the fault is mended.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/shell/origins.h"
#include "src/runtime_log/runtime_log.h"
#include "src/url_policy/url_policy.h"
#include "tests/contract/desktop.h"
#include "tests/contract/probe.h"

namespace tolvenmark::contract {

namespace {

std::string local(std::string_view page) { return std::string(shell::kLocalPageRoot) + std::string(page); }
std::string site() { return url_policy::site_base_url()->href(); }

bool log_has(Desktop& d, std::string_view line) {
  const std::string log = "|" + d.probe("log") + "|";
  return log.find("|" + std::string(line) + "|") != std::string::npos;
}

std::size_t log_count(Desktop& d, std::string_view line) {
  const std::string log = "|" + d.probe("log") + "|";
  const std::string needle = "|" + std::string(line) + "|";
  std::size_t count = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
  return count;
}

std::optional<DialogView> dialog_showing(Desktop& d, std::string_view text) {
  for (auto& dialog : d.dialogs()) {
    if (dialog.text.find(text) != std::string::npos) return dialog;
  }
  return std::nullopt;
}

// Waits for the dialog whose text holds `text`.
std::optional<DialogView> await_dialog(Desktop& d, std::string_view text) {
  std::optional<DialogView> found;
  d.wait_for([&] { return (found = dialog_showing(d, text)).has_value(); });
  return found;
}

// The main window has come up on its first page with its menu.
bool client_up(Desktop& d) {
  return d.wait_for([&] { return d.probe("url main") != "none" && d.menu_bar_showing(); }, 20s);
}

// The start page hands main over to the site once painted; a case that moves main itself waits for
// that first, or the hand-over could come after the case's own navigation and undo it.
bool start_page_handed_over(Desktop& d) {
  d.start_page_runs();
  return d.wait_for([&] { return d.probe("url main").starts_with(site()); }, 20s);
}

// The runtime log's events of this name (and with these details in them) so far.
std::size_t events(Desktop& d, std::string_view name, std::string_view details = {}) {
  std::size_t count = 0;
  for (const auto& event : runtime_log::read_runtime_log(d.runtime_log())) {
    count += event.event == name && event.details.find(details) != std::string::npos ? 1 : 0;
  }
  return count;
}

std::size_t times_handed_to_browser(Desktop& d, std::string_view url) {
  auto handed = d.handed_to_browser();
  return static_cast<std::size_t>(std::count(handed.begin(), handed.end(), url));
}

int served(Desktop& d, std::string_view page) { return std::stoi(d.probe(fmt::format("served {}", page))); }

// The site's page is shown in main and marked itself ready: its document is the one a case acts on.
bool site_shown(Desktop& d) {
  return start_page_handed_over(d) &&
         d.wait_for([&] { return events(d, "ready-checked", R"("phase":"ready")") >= 1; }, 20s);
}

bool fullscreen_reads(Desktop& d, bool fullscreen) {
  return d.wait_for([&] { return d.probe("fullscreen") == (fullscreen ? "true" : "false"); });
}

void the_menu_reads_as_built(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up with its menu bar");
  // The update check at start-up has ended (its port is closed) once "检查更新" is enabled again.
  auto check_enabled = [&] {
    auto menu = d.menu();
    return std::any_of(menu.begin(), menu.end(), [](auto& e) { return e.label == "检查更新" && e.enabled; });
  };
  f.expect(d.wait_for(check_enabled), "检查更新 is enabled once the start-up check has ended");
  auto menu = d.menu();
  const std::vector<MenuEntry> fixed{
      {"Tolvenmark", "连接帮助", true},   {"Tolvenmark", "用临时设置重启", true}, {"Tolvenmark", "导出诊断信息", true},
      {"Tolvenmark", "退出 Tolvenmark", true}, {"训练器", "返回训练首页", true},      {"训练器", "重新加载", true},
      {"训练器", "切换全屏", true},      {"训练器", "地图资源管理", true},
  };
  f.expect(menu.size() == fixed.size() + 5, fmt::format("the bar holds 13 items, not {}", menu.size()));
  for (std::size_t i = 0; i < fixed.size() && i < menu.size(); ++i) {
    f.expect(menu[i] == fixed[i], fmt::format("item {} is {} / {} ({}), not {} / {} ({})", i, fixed[i].submenu,
                                              fixed[i].label, fixed[i].enabled, menu[i].submenu, menu[i].label,
                                              menu[i].enabled));
  }
  if (menu.size() != fixed.size() + 5) return;
  const auto* updates = &menu[fixed.size()];
  f.expect(updates[0].submenu == "客户端更新", "the third submenu is 客户端更新, not " + updates[0].submenu);
  f.expect(updates[0].label.starts_with("当前版本 ") && !updates[0].enabled, "the version line, disabled");
  f.expect(!updates[1].enabled, "the progress line is disabled");
  f.expect(updates[2].label == "检查更新" && updates[2].enabled, "检查更新, enabled");
  f.expect(updates[3].label == "下载更新" && !updates[3].enabled, "下载更新, disabled");
  f.expect(updates[4].label == "安装更新并重启" && !updates[4].enabled, "安装更新并重启, disabled");
}

// A probe dialog with `count` buttons of its own (0: the service's OK), answered by `button` (none:
// the window's close button).
void dialog_case(Desktop& d, Findings& f, int count, std::optional<std::string_view> button, std::string_view answer) {
  f.expect(client_up(d), "the main window comes up");
  d.probe(fmt::format("dialog {}", count));
  const std::string text = fmt::format("{} buttons", count);
  auto shown = await_dialog(d, text);
  f.expect(shown.has_value(), "the dialog opens");
  if (!shown) return;
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) expected.emplace_back(kButtons[i]);
  if (count == 0) expected = {"OK"};
  f.expect(shown->buttons == expected, fmt::format("its buttons are {}, not {}", fmt::join(expected, " "),
                                                   fmt::join(shown->buttons, " ")));
  d.screenshot(fmt::format("dialog-{}", count));
  const std::string title = fmt::format("{}{}", kDialogTitlePrefix, count);
  f.expect(button ? d.click(text, *button) : d.close(title), "the dialog takes the user's answer");
  const std::string line = fmt::format("answer {} {}", count, answer);
  f.expect(d.wait_for([&] { return log_has(d, line); }), "the program hears \"" + line + "\"; log: " + d.probe("log"));
  f.expect(d.wait_for([&] { return !dialog_showing(d, text); }), "the dialog is gone");
  f.expect(log_count(d, line) == 1, "the answer comes once");
}

void a_dialog_is_named_by_its_title(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  d.probe("dialog 2");
  auto shown = await_dialog(d, "2 buttons");
  f.expect(shown && shown->name == fmt::format("{}2", kDialogTitlePrefix),
           "a screen reader reads the title, not " + (shown ? shown->name : std::string("(no dialog)")));
  if (shown) d.close(fmt::format("{}2", kDialogTitlePrefix));
}

void save_case(Desktop& d, Findings& f, bool choose) {
  f.expect(client_up(d), "the main window comes up");
  d.probe("save report-3.json");
  std::optional<std::string> proposed;
  f.expect(d.wait_for([&] { return (proposed = d.save_dialog_name(kSaveTitle)).has_value(); }), "the save dialog opens");
  f.expect(proposed == "report-3.json", "it proposes the name it was given, not " + proposed.value_or("(none)"));
  const auto file = d.scratch() / "chosen.json";
  f.expect(d.wait_for([&] { return choose ? d.save_as(kSaveTitle, file) : d.cancel_save(kSaveTitle); }),
           "the save dialog opens and takes the choice; log: " + d.probe("log"));
  const std::string line = choose ? "saved " + file.string() : "cancelled";
  f.expect(d.wait_for([&] { return log_has(d, line); }), "the program hears \"" + line + "\"; log: " + d.probe("log"));
}

// Save dialogs open where a desktop user expects, not in the folder the program was started from:
// the first in the documents folder, each later one in the folder last chosen in a dialog of its
// kind (its title), and where that folder has gone, in the documents folder or else the home
// folder. A name typed alone is saved in the folder the dialog opened in.
void save_dialogs_open_where_the_user_expects(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  const auto documents = d.documents_dir();
  const auto elsewhere = d.scratch() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  auto save = [&](std::string_view verb, std::string_view title, const std::filesystem::path& typed,
                  const std::filesystem::path& saved, const std::string& what) {
    d.probe(fmt::format("{} report.json", verb));
    f.expect(d.wait_for([&] { return d.save_dialog_name(title).has_value(); }), what + ": the save dialog opens");
    f.expect(d.wait_for([&] { return d.save_as(title, typed); }), what + ": the dialog takes " + typed.string());
    const std::string line = "saved " + saved.string();
    f.expect(d.wait_for([&] { return log_has(d, line); }), what + ": \"" + line + "\"; log: " + d.probe("log"));
  };
  save("save", kSaveTitle, "first.json", documents / "first.json", "the first opens in the documents folder");
  save("save", kSaveTitle, elsewhere / "second.json", elsewhere / "second.json", "a folder of the user's choice");
  save("save", kSaveTitle, "third.json", elsewhere / "third.json", "the next opens where the last was saved");
  save("save-other", kOtherSaveTitle, "fourth.json", documents / "fourth.json", "another kind keeps its own folder");
  std::filesystem::remove_all(elsewhere);
  std::filesystem::remove_all(documents);
  save("save", kSaveTitle, "fifth.json", d.home_dir() / "fifth.json", "with those folders gone, the home folder");
}

// The library window opens on its page, and the local page origin served that page.
bool open_library(Desktop& d) {
  return d.choose("训练器", "地图资源管理") && d.wait_for([&] {
    return d.probe("url library") == local("library.html") && d.windows() == 2 && served(d, "library.html") >= 1;
  });
}

void the_library_window_keeps_its_page(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  // Main is done with the site before the library's requests are counted.
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  f.expect(open_library(d), fmt::format("地图资源管理 opens the library window on library.html (it shows {}; {} windows)",
                                       d.probe("url library"), d.windows()));
  const int library_served = served(d, "library.html");
  const int help_served = served(d, "index.html");
  const int site_asked = d.requests(site()).value_or(0);
  const auto handed = d.handed_to_browser().size();
  for (const auto& target : {site(), site() + "?from-library", local("index.html")}) {
    for (auto kind : {PageAction::Kind::link, PageAction::Kind::open}) {
      f.expect(d.page_does("library", {kind, target}),
               fmt::format("the library page {} {}", kind == PageAction::Kind::link ? "follows a link to" : "opens", target));
    }
  }
  f.expect(d.probe("url library") == local("library.html"), "the library window is still on library.html, not " +
                                                                 d.probe("url library"));
  f.expect(served(d, "library.html") == library_served, "library.html was not loaded again");
  f.expect(served(d, "index.html") == help_served, "index.html was not fetched for the library");
  f.expect(d.requests(site()).value_or(0) == site_asked, "nothing was asked of the trainer site");
  f.expect(d.handed_to_browser().size() == handed, "nothing went to the default browser");
  f.expect(d.windows() == 2, fmt::format("no window opened: {} windows", d.windows()));
  f.expect(d.probe("url main") != local("index.html"), "main did not go to the help page");
}

void fresh_profile_restarts(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(events(d, "profile-selected", R"("temporary":false)") == 1, "the first start uses the ordinary profile");
  f.expect(d.choose("Tolvenmark", "用临时设置重启"), "用临时设置重启 can be chosen");
  auto shown = await_dialog(d, "将重新启动客户端");
  f.expect(shown && shown->buttons == std::vector<std::string>{"开始检查", "取消"},
           "the confirmation asks with 开始检查 and 取消");
  f.expect(d.click("将重新启动客户端", "开始检查"), "开始检查 is pressed");
  f.expect(d.wait_for([&] { return d.restarts() == 1; }, 20s), "the program starts again");
  f.expect(client_up(d) && site_shown(d), "the main window comes up again and shows the site");
  f.expect(d.wait_for([&] { return events(d, "profile-selected", R"("temporary":true)") == 1; }),
           "the new start selects a temporary profile; log: " + d.runtime_log());
  std::vector<std::filesystem::path> made;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(d.local_data_dir() / "support-profiles", error)) {
    if (entry.path().filename().string().starts_with("startup-")) made.push_back(entry.path());
  }
  f.expect(made.size() == 1, fmt::format("one temporary profile was made, not {}", made.size()));
  f.expect(!std::filesystem::exists(d.local_data_dir() / "support-next-launch-fresh"), "the request was consumed");
  if (made.size() == 1) f.expect(d.main_webview_data_in(made.front()), "main's webview keeps its data there");
}

// The watchdog: a site that never marks itself ready sends main to the help page after 30 s and
// opens the recovery dialog; the help page then reconnects and opens the site in the browser.
void a_time_out_leads_to_help_and_back(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(start_page_handed_over(d), "the start page hands main over to the site: " + d.probe("url main"));
  f.expect(d.wait_for([&] { return d.probe("url main") == local("index.html"); }, 50s),
           "without a ready mark main goes to the help page: " + d.probe("url main"));
  f.expect(events(d, "connection-timeout") == 1, "the time-out is recorded once");
  const std::string recovery = "页面未正常显示时";
  auto shown = await_dialog(d, recovery);
  f.expect(shown && shown->buttons == std::vector<std::string>{"重新启动", "导出诊断", "关闭"},
           "the recovery dialog offers 重新启动, 导出诊断 and 关闭");
  d.screenshot("recovery");
  f.expect(d.click(recovery, "关闭"), "关闭 is pressed");
  f.expect(d.wait_for([&] { return !dialog_showing(d, recovery); }), "the recovery dialog is gone");

  f.expect(d.help_page_clicks("browser"), "在浏览器打开 is clicked");
  f.expect(d.wait_for([&] { return times_handed_to_browser(d, site()) == 1; }),
           fmt::format("the site goes to the default browser once ({})", fmt::join(d.handed_to_browser(), " ")));
  f.expect(d.probe("url main") == local("index.html"), "main stays on the help page");

  d.site_marks_ready(true);
  f.expect(d.help_page_clicks("retry"), "重新连接 is clicked");
  f.expect(d.wait_for([&] { return d.probe("url main") == site(); }), "重新连接 goes back to the site: " + d.probe("url main"));
  f.expect(d.wait_for([&] { return events(d, "ready-checked", R"("phase":"ready")") == 1; }, 20s),
           "and the new connection reaches ready");
  f.expect(!dialog_showing(d, recovery), "no further recovery dialog");
}

// A reload that the page holds behind its "leave this page?" prompt until the user answers, long
// after the reload was asked for, to a site that never answers: the load is a navigation of its own
// as it starts, so its connection is supervised and the watchdog sends main to the help page.
void a_reload_behind_a_late_prompt_is_supervised(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  const auto connections = events(d, "connection-started");
  const int asked = d.requests(site()).value_or(0);
  d.site_answers(false);
  f.expect(d.page_does("main", {PageAction::Kind::reload_behind_prompt, {}}), "the page's prompt is answered late");
  f.expect(d.wait_for([&] { return events(d, "connection-started") > connections; }, 10s),
           "the reload begins a connection of its own once it starts; log: " + d.runtime_log());
  // The connection starts as the load is decided, before its request is sent.
  f.expect(d.wait_for([&] { return d.requests(site()).value_or(asked + 1) > asked; }),
           "the reload's request reached the site");
  f.expect(d.wait_for([&] { return d.probe("url main") == local("index.html"); }, 50s),
           "its watchdog sends main to the help page: " + d.probe("url main"));
  f.expect(events(d, "connection-timeout") == 1, "the time-out is recorded once");
  d.site_answers(true);
}

// 退出 and the main window's close button both end the program, with code 0.
void the_program_ends(Desktop& d, Findings& f, bool by_menu) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(by_menu ? d.choose("Tolvenmark", "退出 Tolvenmark") : d.close_window("Tolvenmark"),
           by_menu ? "退出 Tolvenmark can be chosen" : "the main window is closed");
  f.expect(d.wait_for([&] { return d.exit_code().has_value(); }, 20s), "the program ends");
  f.expect(d.exit_code() == 0, fmt::format("with code 0, not {}", d.exit_code().value_or(-1)));
}

void reload_loads_the_page_again(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  const int asked = d.requests(site()).value_or(0);
  f.expect(d.choose("训练器", "重新加载"), "重新加载 can be chosen");
  f.expect(d.wait_for([&] { return d.requests(site()).value_or(0) > asked && events(d, "connection-started") == 3; }),
           fmt::format("the site is asked again and a new connection begins ({} requests before, {} now)", asked,
                       d.requests(site()).value_or(0)));
  f.expect(d.probe("url main") == site(), "main stays on the site: " + d.probe("url main"));
}

void home_goes_to_the_site_base(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  const std::string within = site() + "?map=Ascent";
  f.expect(d.page_does("main", {PageAction::Kind::script, within}), "the page navigates within the site");
  f.expect(d.wait_for([&] { return d.probe("url main") == within; }), "main is at " + within + ": " + d.probe("url main"));
  f.expect(d.choose("训练器", "返回训练首页"), "返回训练首页 can be chosen");
  f.expect(d.wait_for([&] { return d.probe("url main") == site(); }),
           "返回训练首页 goes to the site's base: " + d.probe("url main"));
}

void menu_fullscreen_hides_the_bar(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(d.choose("训练器", "切换全屏"), "切换全屏 can be chosen");
  f.expect(fullscreen_reads(d, true), "the window manager confirms fullscreen");
  f.expect(d.wait_for([&] { return !d.menu_bar_showing(); }), "the menu bar is hidden in fullscreen");
  d.screenshot("fullscreen");
}

void f11_leaves_fullscreen_without_the_bar(Desktop& d, Findings& f) {
  menu_fullscreen_hides_the_bar(d, f);
  d.press("F11");
  f.expect(fullscreen_reads(d, false), "F11 leaves fullscreen while the menu bar is hidden");
  f.expect(d.wait_for([&] { return d.menu_bar_showing(); }), "the menu bar is back in the window");
  d.screenshot("windowed-again");
}

void f11_enters_and_leaves(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  d.press("F11");
  f.expect(fullscreen_reads(d, true), "F11 enters fullscreen");
  f.expect(d.wait_for([&] { return !d.menu_bar_showing(); }), "the menu bar is hidden");
  d.press("F11");
  f.expect(fullscreen_reads(d, false), "F11 leaves fullscreen");
  f.expect(d.wait_for([&] { return d.menu_bar_showing(); }), "the menu bar is shown");
}

// The main window's page leaves for another origin (a link, a form, a script): the policy refuses
// it before any request goes out, and hands the URL to the default browser once.
void refused_navigation_sends_nothing(Desktop& d, Findings& f, PageAction::Kind kind) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  const std::string target = d.other_origin() + "/elsewhere";
  f.expect(d.page_does("main", {kind, target}), "the page did it");
  f.expect(d.wait_for([&] { return times_handed_to_browser(d, target) >= 1; }),
           fmt::format("the refused URL goes to the default browser ({})", fmt::join(d.handed_to_browser(), " ")));
  auto sent = d.requests(target);
  f.expect(!sent || *sent == 0, fmt::format("no request reached the refused host ({} did)", sent.value_or(0)));
  f.expect(!d.probe("url main").starts_with(d.other_origin()), "main did not go there: " + d.probe("url main"));
  f.expect(times_handed_to_browser(d, target) == 1, "the default browser was asked once");
}

// The hand-off limit replayed on the times the client recorded its decisions: how many of them it
// lets go to the browser when a span is `span_ms` long (at most three within any span).
std::size_t admitted_by_limit(const std::vector<std::uint64_t>& decided_at, std::uint64_t span_ms) {
  std::vector<std::uint64_t> admitted;
  for (const std::uint64_t at : decided_at) {
    if (admitted.size() < 3 || at - admitted[admitted.size() - 3] >= span_ms) admitted.push_back(at);
  }
  return admitted.size();
}

// The times (ms since the start) of the decisions the client recorded as `event` with these details.
std::vector<std::uint64_t> decision_times(Desktop& d, std::string_view event, std::string_view details) {
  std::vector<std::uint64_t> at;
  for (const auto& recorded : runtime_log::read_runtime_log(d.runtime_log())) {
    if (recorded.event == event && recorded.details.find(details) != std::string::npos) at.push_back(recorded.elapsed_ms);
  }
  return at;
}

// When the page in main asked for new windows of URLs that start with `prefix` (probe.h).
std::vector<std::uint64_t> windows_requested(Desktop& d, std::string_view prefix) {
  std::vector<std::uint64_t> at;
  std::istringstream answer(d.probe(fmt::format("windows {}", prefix)));
  for (std::uint64_t ms = 0; answer >> ms;) at.push_back(ms);
  return at;
}

std::size_t recorded_drops(Desktop& d) {
  std::size_t dropped = 0;
  for (const auto& event : runtime_log::read_runtime_log(d.runtime_log())) {
    if (event.event == "external-open-dropped") dropped += std::stoul(event.details.substr(event.details.find(':') + 1));
  }
  return dropped;
}

std::size_t handed_with_prefix(Desktop& d, std::string_view prefix) {
  auto handed = d.handed_to_browser();
  return static_cast<std::size_t>(
      std::count_if(handed.begin(), handed.end(), [&](const std::string& url) { return url.starts_with(prefix); }));
}

// Lets a flood of decisions (their times as `decided` tells them) end: it is over once none has come
// for longer than the span after which drops are recorded, and once every decision has reached the
// browser or the record of its drops (a span after the first of them; a busy machine takes long to
// start the browser). It ends, as its decisions are few, however slowly the page's timers run.
std::vector<std::uint64_t> flood_decided(Desktop& d, const std::function<std::vector<std::uint64_t>()>& decided,
                                         std::string_view prefix, std::size_t drops_before) {
  auto count = [&] { return decided().size(); };
  for (std::size_t seen = count(); d.wait_for([&] { return count() != seen; }, 2500ms);) seen = count();
  d.wait_for([&] { return handed_with_prefix(d, prefix) + recorded_drops(d) - drops_before >= count(); }, 30s);
  return decided();
}

// What the client did with a flood whose decisions came at `decided_at`, against the limit's rule
// replayed on those times, whose times are whole milliseconds and taken just before the limit's own
// (a few milliseconds either way): each was handed on or dropped, and as many went as the rule lets.
void expect_limited(Desktop& d, Findings& f, std::string_view what, const std::vector<std::uint64_t>& decided_at,
                    std::size_t handed, std::size_t dropped) {
  f.expect(handed + dropped == decided_at.size(), fmt::format("each of the {} {} was handed on ({}) or dropped ({})",
                                                              decided_at.size(), what, handed, dropped));
  constexpr std::uint64_t kSlackMs = 5;
  const std::size_t fewest = admitted_by_limit(decided_at, 1000 + kSlackMs);
  const std::size_t most = admitted_by_limit(decided_at, 1000 - kSlackMs);
  f.expect(handed >= fewest && handed <= most,
           fmt::format("{} of the {} {} went to the browser, where the limit lets {} to {} go (decided at {} ms): {}",
                       handed, decided_at.size(), what, fewest, most, fmt::join(decided_at, " "),
                       fmt::join(d.handed_to_browser(), " ")));
}

// A page's script hands off-site URLs to the default browser as fast as it can: at most three in
// any one second reach the browser, the rest are dropped and recorded; a link the user clicks still
// goes at once. How fast the page's navigations and windows come is the engine's and the machine's
// affair: what the limit must have let through is replayed from the times of their decisions, the
// navigations' as the runtime log holds them, the windows' (which the log does not hold, so that a
// page's flood of them cannot push the start's events out of it) as the shell handed them on.
void script_cannot_flood_the_browser(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  const std::string flood = d.other_origin() + "/flood";
  constexpr std::string_view kRefused = R"("destination":"other")";
  f.expect(d.page_does("main", {PageAction::Kind::script_flood, flood, 30}), "the page's script navigates 30 times");
  const auto refused_at = flood_decided(d, [&] { return decision_times(d, "navigation-policy", kRefused); }, flood, 0);
  expect_limited(d, f, "refused navigations", refused_at, handed_with_prefix(d, flood), recorded_drops(d));
  auto handed = d.handed_to_browser();
  std::ranges::sort(handed);
  f.expect(std::ranges::adjacent_find(handed) == handed.end(),
           fmt::format("none went to the browser twice: {}", fmt::join(handed, " ")));
  // The page then opens window after window, each decided at once and none given up for the next,
  // four at a time (each window.open waits for its decision), and the user clicks once its windows
  // have spent the limit: a link of the page (decided as the link's, at the engine's navigation
  // decision) and a link in a frame that opens in the top document (decided only once its load is
  // known to be the main frame's). Each keeps the user's gesture. The page's windows share the
  // page's turns and the client's with the clicks: a click is waited for until the client has
  // decided it, however long the windows make that take. A machine so slow that each hand-off (a
  // process start) takes a third of a second never brings four windows within a second, and the
  // limit then has nothing to hold back: the replay below asks for no drop then.
  const std::string opens = flood + "-opens";
  auto windows_decided = [&] { return windows_requested(d, opens); };
  const std::size_t drops_before = recorded_drops(d);
  f.expect(d.page_does("main", {PageAction::Kind::open_flood, opens, 1000}), "the page opens windows again and again");
  f.expect(d.wait_for([&] { return !windows_decided().empty(); }, 60s), "the client decides the page's windows");
  d.wait_for([&] {
    const auto decided = windows_decided();
    return admitted_by_limit(decided, 1000) < decided.size();
  }, 10s);
  const std::pair<PageAction::Kind, std::string> clicks[] = {{PageAction::Kind::link, "/clicked"},
                                                              {PageAction::Kind::frame_link, "/clicked-in-frame"}};
  for (const auto& [kind, path] : clicks) {
    const std::string clicked = d.other_origin() + path;
    const std::size_t refusals = events(d, "navigation-policy", kRefused);
    f.expect(d.page_does("main", {kind, clicked}), "the user clicks a link off the site meanwhile: " + path);
    f.expect(d.wait_for([&] { return events(d, "navigation-policy", kRefused) > refusals; }, 60s),
             "the client decides the link the user clicked: " + path);
    f.expect(d.wait_for([&] { return times_handed_to_browser(d, clicked) == 1; }),
             fmt::format("the link the user clicked goes to the browser ({})", fmt::join(d.handed_to_browser(), " ")));
  }
  f.expect(d.page_does("main", {PageAction::Kind::stop_flood, {}}), "the page stops opening windows");
  const auto opened_at = flood_decided(d, windows_decided, opens, drops_before);
  expect_limited(d, f, "windows the page opened", opened_at, handed_with_prefix(d, opens), recorded_drops(d) - drops_before);
  auto sent = d.requests(flood);
  f.expect(!sent || *sent == 0, fmt::format("no request reached the refused host ({} did)", sent.value_or(0)));
}

// One click or one key press of the user sends the first window its handler opens to the default
// browser; the handler's other windows, and those of a held key's repeats, are limited as any the
// page opens on its own: at most three in any second go, the rest are dropped and recorded.
void one_gesture_hands_off_once(Desktop& d, Findings& f, PageAction::Kind kind) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  const std::string opens = d.other_origin() + (kind == PageAction::Kind::click_opens ? "/clicked" : "/keyed");
  // A held key repeats about 25 times a second: 20 key downs cover the limit's second.
  constexpr std::size_t kTimes = 20;
  f.expect(d.page_does("main", {kind, opens, static_cast<int>(kTimes)}), "the user's gesture runs the page's handler");
  auto decided = [&] { return windows_requested(d, opens); };
  f.expect(d.wait_for([&] { return decided().size() == kTimes; }, 30s),
           fmt::format("the client decides the handler's {} windows ({})", kTimes, decided().size()));
  const auto at = flood_decided(d, decided, opens, 0);
  f.expect(times_handed_to_browser(d, opens + "?0") == 1,
           fmt::format("the handler's first window goes to the browser ({})", fmt::join(d.handed_to_browser(), " ")));
  if (at.empty()) return;
  const std::vector<std::uint64_t> rest(at.begin() + 1, at.end());
  expect_limited(d, f, "windows after the first", rest, handed_with_prefix(d, opens) - 1, recorded_drops(d));
}

// A link of the site that the site redirects off the site: the browser gets the address and the page
// stays, and so does its supervision: the link's connection leaves no watchdog that sends main to
// the help page or opens the recovery dialog.
void a_redirect_off_the_site_keeps_the_page(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  const std::string away = d.other_origin() + "/away";
  d.site_redirects("/trainer/leave", away);
  const auto connections = events(d, "connection-started");
  f.expect(d.page_does("main", {PageAction::Kind::link, site() + "leave"}), "the user clicks the site's link");
  f.expect(d.wait_for([&] { return times_handed_to_browser(d, away) == 1; }),
           fmt::format("the redirect's address goes to the browser once ({})", fmt::join(d.handed_to_browser(), " ")));
  f.expect(events(d, "connection-started") == connections + 1, "the link began a connection of its own");
  f.expect(d.wait_for([&] { return events(d, "connection-kept") == 1; }),
           "which ends with the page kept; log: " + d.runtime_log());
  // Past the link's watchdog and its last look at the page.
  d.wait_for([&] { return d.probe("url main") != site() || !d.dialogs().empty(); }, 35s);
  f.expect(d.probe("url main") == site(), "main still shows the page: " + d.probe("url main"));
  f.expect(events(d, "connection-timeout") == 0, "no time-out; log: " + d.runtime_log());
  f.expect(d.dialogs().empty(), "no recovery dialog");
  auto sent = d.requests(away);
  f.expect(!sent || *sent == 0, fmt::format("no request reached the refused host ({} did)", sent.value_or(0)));
}

// The page's own script sends main to a document the engine makes without a request: the navigation
// is refused before the engine shows anything, so the page stays and runs on (its heartbeat goes on,
// where the shell runs its script) and no connection begins. `framed`: the page holds a frame of its
// own when it does.
void a_refused_blank_page_leaves_the_page_running(Desktop& d, Findings& f, std::string_view blank,
                                                  bool framed = false) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  if (framed) d.page_reads("main", "(()=>{document.body.append(document.createElement('iframe'));return true})()");
  const bool beating = d.page_reads("main", "(()=>{window.__contract_beats=0;"
                                            "setInterval(()=>++window.__contract_beats,50);return true})()") == "true";
  constexpr std::string_view kRefused = R"("allowed":false)";
  const auto refusals = events(d, "navigation-policy", kRefused);
  const auto connections = events(d, "connection-started");
  f.expect(d.page_does("main", {PageAction::Kind::script, std::string(blank)}), "the page's script navigates");
  f.expect(d.wait_for([&] { return events(d, "navigation-policy", kRefused) > refusals; }),
           "the navigation is refused; log: " + d.runtime_log());
  auto beats = [&] {
    const auto read = d.page_reads("main", "window.__contract_beats");
    return read && !read->empty() && std::isdigit(static_cast<unsigned char>(read->front())) ? std::stoi(*read) : -1;
  };
  if (beating) {
    const int before = beats();
    f.expect(before >= 0 && d.wait_for([&] { return beats() >= before + 10; }),
             fmt::format("the page's heartbeat goes on (it read {}, then {})", before, beats()));
  }
  f.expect(d.probe("url main") == site(), "main still shows the page: " + d.probe("url main"));
  f.expect(events(d, "connection-started") == connections, "no connection began");
  f.expect(d.handed_to_browser().empty(), "nothing went to the browser");
}

// A link of the site answered with no content: the page stays, running, and supervision returns to
// it at once (its phase "ready"), so the link's connection leaves nothing to time out.
void a_link_without_content_keeps_the_page(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  d.site_answers_no_content("/trainer/empty");
  const bool marked = d.page_reads("main", "(()=>{window.__contract_kept=true;return true})()") == "true";
  f.expect(d.page_does("main", {PageAction::Kind::link, site() + "empty"}), "the user clicks the site's link");
  f.expect(d.wait_for([&] { return d.requests(site() + "empty").value_or(0) == 1; }), "its request reached the site");
  f.expect(d.wait_for([&] { return events(d, "connection-kept") == 1; }),
           "the link's connection ends with the page kept; log: " + d.runtime_log());
  f.expect(d.probe("url main") == site(), "main still shows the page: " + d.probe("url main"));
  if (marked) f.expect(d.page_reads("main", "window.__contract_kept") == "true", "the very document the user had");
}

// The notice the client shows in place of the engine's page for a failed load.
constexpr std::string_view kFailedLoadNotice = "暂时无法连接训练器";

// Text of the client's own: no word of Latin letters but the product's name.
bool all_the_clients_words(std::string text) {
  for (auto at = text.find("Tolvenmark"); at != std::string::npos; at = text.find("Tolvenmark")) text.erase(at, 10);
  return std::none_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// Offline, each failed load of the site shows the client's own short notice, all of it in Chinese,
// and the connection's watchdog still sends main to the help page 30 s after it began.
void offline_shows_the_clients_notice(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(start_page_handed_over(d), "the start page hands main over to the site: " + d.probe("url main"));
  f.expect(d.wait_for([&] { return events(d, "navigation-completed", R"("success":false)") >= 1; }, 20s),
           "the site's load fails; log: " + d.runtime_log());
  auto notice_shown = [&] {
    std::optional<std::string> text;
    const bool shown = d.wait_for([&] {
      text = d.page_text("main");
      return !text || text->find(kFailedLoadNotice) != std::string::npos;
    });
    f.expect(shown, "main shows the client's notice: " + text.value_or(""));
    if (text) f.expect(all_the_clients_words(*text), "every word in main is the client's own: " + *text);
  };
  notice_shown();
  d.screenshot("notice");
  f.expect(d.probe("url main") == site(), "under the failed address: " + d.probe("url main"));
  f.expect(d.wait_for([&] { return d.probe("url main") == local("index.html"); }, 50s),
           "the watchdog sends main to the help page: " + d.probe("url main"));
  f.expect(events(d, "connection-timeout") == 1, "the time-out is recorded once");
  const std::string recovery = "页面未正常显示时";
  f.expect(await_dialog(d, recovery).has_value() && d.click(recovery, "关闭"), "the recovery dialog opens and closes");
  f.expect(d.wait_for([&] { return !dialog_showing(d, recovery); }), "the recovery dialog is gone");
  f.expect(d.help_page_clicks("retry"), "重新连接 is clicked");
  f.expect(d.wait_for([&] { return events(d, "navigation-completed", R"("success":false)") >= 2; }, 20s),
           "the new load fails too");
  notice_shown();
}

void window_open_reaches_the_policy(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  const std::string target = site() + "?opened";
  f.expect(d.page_does("main", {PageAction::Kind::open, target}), "window.open returned");
  f.expect(d.wait_for([&] { return d.probe("url main") == target; }),
           "window.open of the site navigates main there: " + d.probe("url main"));
  f.expect(d.windows() == 1, "and opens no window");
  f.expect(d.handed_to_browser().empty(), "nor the default browser");
}

void frame_alert_shows_nothing(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(site_shown(d), "main shows the site, ready: " + d.probe("url main"));
  f.expect(d.page_does("main", {PageAction::Kind::frame_alert, {}}), "alert returned in every frame");
  f.expect(d.dialogs().empty(), fmt::format("no dialog opened ({} did)", d.dialogs().size()));
  d.probe("dialog 1");  // the main loop still turns
  f.expect(await_dialog(d, "1 buttons").has_value(), "the program still shows its own dialogs");
  d.close(fmt::format("{}1", kDialogTitlePrefix));
}

void dialog_answers_when_its_owner_goes(Desktop& d, Findings& f) {
  f.expect(client_up(d), "the main window comes up");
  f.expect(open_library(d), "the library window opens");
  d.probe("dialog 2 library");
  f.expect(await_dialog(d, "2 buttons").has_value(), "the dialog opens over the library window");
  f.expect(d.close_window("Tolvenmark · 地图资源"), "the library window is closed");
  f.expect(d.wait_for([&] { return log_has(d, "answer 2 closed"); }), "the dialog answers closed; log: " + d.probe("log"));
  // A later dialog's answer comes after any second answer of the first would have.
  d.probe("dialog 0");
  f.expect(await_dialog(d, "0 buttons").has_value() && d.click("0 buttons", "OK") &&
               d.wait_for([&] { return log_has(d, "answer 0 first"); }),
           "a later dialog is answered");
  f.expect(log_count(d, "answer 2 closed") == 1, "exactly once");
}

}  // namespace

const std::vector<Case>& cases() {
  using K = PageAction::Kind;
  static const std::vector<Case> table{
      {"menu_reads_as_built", the_menu_reads_as_built},
      {"dialog_ok_button", [](Desktop& d, Findings& f) { dialog_case(d, f, 0, "OK", "first"); }},
      {"dialog_one_button", [](Desktop& d, Findings& f) { dialog_case(d, f, 1, "甲", "first"); }},
      {"dialog_two_buttons_second", [](Desktop& d, Findings& f) { dialog_case(d, f, 2, "乙", "second"); }},
      {"dialog_three_buttons_third", [](Desktop& d, Findings& f) { dialog_case(d, f, 3, "丙", "third"); }},
      {"dialog_three_buttons_first", [](Desktop& d, Findings& f) { dialog_case(d, f, 3, "甲", "first"); }},
      {"dialog_close_button", [](Desktop& d, Findings& f) { dialog_case(d, f, 2, std::nullopt, "closed"); }},
      {"dialog_ok_close_button", [](Desktop& d, Findings& f) { dialog_case(d, f, 0, std::nullopt, "closed"); }},
      {"dialog_named_by_title", a_dialog_is_named_by_its_title},
      {"save_dialog_chosen_path", [](Desktop& d, Findings& f) { save_case(d, f, true); }},
      {"save_dialog_cancel", [](Desktop& d, Findings& f) { save_case(d, f, false); }},
      {"save_dialog_opens_where_expected", save_dialogs_open_where_the_user_expects},
      {"library_window_keeps_its_page", the_library_window_keeps_its_page},
      {"fresh_profile_restarts", fresh_profile_restarts},
      {"fullscreen_menu_hides_bar", menu_fullscreen_hides_the_bar},
      {"f11_leaves_fullscreen_without_bar", f11_leaves_fullscreen_without_the_bar},
      {"f11_enters_and_leaves", f11_enters_and_leaves},
      {"refused_link_sends_nothing", [](Desktop& d, Findings& f) { refused_navigation_sends_nothing(d, f, K::link); }},
      {"refused_form_posts_nothing", [](Desktop& d, Findings& f) { refused_navigation_sends_nothing(d, f, K::form); }},
      {"refused_script_navigation_sends_nothing",
       [](Desktop& d, Findings& f) { refused_navigation_sends_nothing(d, f, K::script); }},
      {"window_open_reaches_policy", window_open_reaches_the_policy},
      {"one_click_hands_one_window_off", [](Desktop& d, Findings& f) { one_gesture_hands_off_once(d, f, K::click_opens); }},
      {"one_key_hands_one_window_off", [](Desktop& d, Findings& f) { one_gesture_hands_off_once(d, f, K::key_opens); }},
      {"held_key_hands_one_window_off",
       [](Desktop& d, Findings& f) { one_gesture_hands_off_once(d, f, K::held_key_opens); }},
      {"redirect_off_site_keeps_the_page", a_redirect_off_the_site_keeps_the_page},
      {"link_without_content_keeps_the_page", a_link_without_content_keeps_the_page, true, true, {},
       "the simulated shell shows every answer as a document"},
      {"refused_blank_page_leaves_the_page",
       [](Desktop& d, Findings& f) { a_refused_blank_page_leaves_the_page_running(d, f, "about:blank"); }},
      {"refused_srcdoc_page_leaves_the_page",
       [](Desktop& d, Findings& f) { a_refused_blank_page_leaves_the_page_running(d, f, "about:srcdoc"); }},
      {"refused_blank_page_leaves_a_framed_page",
       [](Desktop& d, Findings& f) { a_refused_blank_page_leaves_the_page_running(d, f, "about:blank", true); }, true,
       true, "the engine's decision of a document made without a request does not say whose it is; with frames in "
             "the page only the web process can tell the top document's from a frame's"},
      {"offline_shows_the_clients_notice", offline_shows_the_clients_notice, true, false},
      {"script_cannot_flood_the_browser", script_cannot_flood_the_browser},
      {"frame_alert_shows_nothing", frame_alert_shows_nothing},
      {"dialog_answers_when_owner_goes", dialog_answers_when_its_owner_goes},
      {"timeout_help_retry_browser", a_time_out_leads_to_help_and_back, false},
      {"quit_ends_with_zero", [](Desktop& d, Findings& f) { the_program_ends(d, f, true); }},
      {"closing_main_ends_with_zero", [](Desktop& d, Findings& f) { the_program_ends(d, f, false); }},
      {"reload_loads_the_page_again", reload_loads_the_page_again},
      {"reload_behind_late_prompt_is_supervised", a_reload_behind_a_late_prompt_is_supervised},
      {"home_goes_to_the_site_base", home_goes_to_the_site_base},
  };
  return table;
}

}  // namespace tolvenmark::contract
