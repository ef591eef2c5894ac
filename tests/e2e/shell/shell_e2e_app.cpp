// The end-to-end program of the GTK shell: real windows under X, the local pages of the build, a
// loopback fixture site and the bridge, checked from a driver thread through the shell interface.
//
//   shell_e2e_app run OUT_DIR      checks everything, then waits for a second launch
//   shell_e2e_app second OUT_DIR   a second launch: hands over and must end with code 0
//
// Prints "ok - ..." or "not ok - ..." per check; the exit code is 0 only when every check passed.
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/crypto/sha256.h"
#include "platform/shell/admission.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/origins.h"
#include "src/context/app_context.h"
#include "src/main/dispatch_command.h"
#include "src/windows/window_labels.h"
#include "tests/e2e/shell/pages.h"
#include "tests/support/fixture_server.h"

extern char** environ;

namespace tolvenmark::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using shell::App;

constexpr std::uint64_t kBigSize = 53'060'580;

// Admits the fixture site's commands from the fixture origin and the local pages, nothing else.
class TestGate final : public shell::CommandGate {
 public:
  explicit TestGate(std::string site_origin) : site_origin_(std::move(site_origin)) {}
  bool admits(std::string_view command, const shell::CommandOrigin& origin) const override {
    const bool known = command == "big" || command == "echo" || command == "fails" || command == "nope" ||
                       command == "report" || command == "frame-probe";
    if (!known) return false;
    return origin.local || origin.page_url.starts_with(site_origin_ + "/");
  }

 private:
  std::string site_origin_;
};

class Driver {
 public:
  int failures = 0;

  void check(bool passed, std::string_view name, std::string_view detail = {}) {
    if (passed) {
      fmt::print("ok - {}\n", name);
    } else {
      ++failures;
      fmt::print("not ok - {}{}{}\n", name, detail.empty() ? "" : ": ", detail);
    }
    std::fflush(stdout);
  }

  // Shared with the shell's callbacks.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> loads_started;
  std::vector<std::string> loads_finished;
  std::vector<std::string> navigations;
  std::vector<std::string> commands;
  std::map<std::string, std::string> reports;
  std::vector<std::pair<std::vector<std::string>, std::string>> second_launches;
  std::vector<std::string> new_windows;

  template <typename Predicate>
  bool wait(Predicate done, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
  void note(auto&& update) {
    {
      std::lock_guard lock(mutex);
      update();
    }
    changed.notify_all();
  }
  // What must not happen cannot be awaited: once the step it would follow has been seen, it is
  // given a second to show.
  static void watch_for_what_must_not_follow() { std::this_thread::sleep_for(1s); }
  bool loaded(const std::string& url) {
    return std::find(loads_finished.begin(), loads_finished.end(), url) != loads_finished.end();
  }
};

Driver* driver = nullptr;

bool dispatch(App& /*app*/, shell::CommandCall& call) {
  driver->note([&] { driver->commands.push_back(call.name); });
  if (call.name == "echo") {
    call.answer.resolve_json(call.args.to_json());
    return true;
  }
  if (call.name == "fails") {
    call.answer.reject_text("boom");
    return true;
  }
  if (call.name == "report") {
    auto name = call.args.text("name");
    auto results = call.args.json("results");
    if (!name || !results) {
      call.answer.reject_text("bad report");
      return true;
    }
    driver->note([&] { driver->reports[*name] = *results; });
    call.answer.resolve_json("null");
    return true;
  }
  if (call.name == "big") {
    auto progress = call.args.channel("progress");
    if (!progress) {
      call.answer.reject_text(progress.error());
      return true;
    }
    // Answered from another thread, as the program's tasks do.
    std::thread([answer = std::move(call.answer), channel = *progress]() mutable {
      for (int step = 1; step <= 3; ++step) channel.send_json(fmt::format(R"({{"step":{}}})", step));
      std::string bytes = test::pattern_bytes(0, kBigSize);
      answer.resolve_bytes(shell::Bytes(bytes.begin(), bytes.end()));
    }).detach();
    return true;
  }
  return false;  // "nope" and "frame-probe": not found
}

// Evaluates in the window and waits for the result's JSON text.
std::optional<std::string> eval(shell::WebviewWindow& window, std::string script) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  auto requested = window.eval(std::move(script), [promise](std::string result) { promise->set_value(result); });
  if (!requested || future.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Evaluates the expression until it is no longer "pending", for at most 30 s; the last value read.
std::optional<std::string> eval_until_settled(shell::WebviewWindow& window, const std::string& expression) {
  std::optional<std::string> value;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    value = eval(window, expression);
    if (value && *value != "\"pending\"") break;
    std::this_thread::sleep_for(50ms);
  }
  return value;
}

bool run_program(const char* program, std::vector<std::string> arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string json_of(const std::string& text, const char* pointer) {
  auto value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return "?";
  auto at = Json::json_pointer(pointer);
  return value.contains(at) ? value[at].dump() : "missing";
}

// A loopback port that nothing listens on: one the system just handed out and took back.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// What the shell contract's table leaves to this run: loads that are superseded, the program's own
// navigations and redirect hops decided before their request, pop-ups without a gesture, dialogs of
// every frame.
void check_navigation_and_pages(App& app, shell::WebviewWindow& main, test::FixtureServer& site) {
  Driver& d = *driver;
  const std::string help = std::string(shell::kLocalPageRoot) + "index.html";
  auto requested = [&](std::string_view path) {
    const auto log = site.requests();
    return std::count_if(log.begin(), log.end(),
                         [&](const test::LoggedRequest& r) { return r.target.starts_with(path); });
  };

  // A load that fails once the program has asked for the next one shows no error page over it:
  // the main loop is held while the site hangs up, so the failure is heard only after the program's
  // next navigation has gone to the engine.
  const std::string hangs_up = site.url("/hangs-up.html");
  const std::string next = site.url("/frame.html?after-hang-up");
  (void)main.navigate(hangs_up);
  auto arrived = [&] { return requested("/hangs-up.html") > 0; };
  for (auto until = std::chrono::steady_clock::now() + 30s; !arrived() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  (void)app.post([&] {
    std::this_thread::sleep_for(1s);
    (void)main.navigate(next);
  });
  d.wait([&] { return d.loaded(next); });
  d.watch_for_what_must_not_follow();  // an error page would come right after the failure
  {
    auto shown = main.url();
    std::lock_guard lock(d.mutex);
    d.check(arrived() && d.loaded(next) && shown && *shown == next,
            "a load that fails after the program has asked for the next one leaves that one to load",
            fmt::format("the page is at {}", shown ? *shown : shown.error()));
  }

  // A load superseded before its response is no navigation of its own. The response comes 20 s
  // after the request: a decision seen well before then was made at the start.
  const std::string slow = site.url("/slow.html");
  (void)main.navigate(slow);
  const bool asked_at_start = d.wait(
      [&] { return std::find(d.navigations.begin(), d.navigations.end(), slow) != d.navigations.end(); }, 15s);
  d.check(asked_at_start, "a navigation is decided when it starts, not when its response arrives");
  std::size_t asked_before = 0;
  {
    std::lock_guard lock(d.mutex);
    asked_before = d.navigations.size();
  }
  (void)main.navigate(help);
  d.wait([&] { return !d.loads_finished.empty() && d.loads_finished.back() == help; });
  d.watch_for_what_must_not_follow();
  {
    std::lock_guard lock(d.mutex);
    const auto later = std::count(d.navigations.begin() + static_cast<std::ptrdiff_t>(asked_before),
                                  d.navigations.end(), slow);
    const auto finished = std::count(d.loads_finished.begin(), d.loads_finished.end(), slow);
    d.check(later == 0 && finished == 0, "a load superseded before its response is not reported as a navigation",
            fmt::format("asked {} more times, finished {} times", later, finished));
  }

  // The program's navigation to a refused URL, and a redirect hop to one, send no request there.
  // Under the driver's lock (in a wait) and without it.
  auto asked_locked = [&](const std::string& url) {
    return std::count(d.navigations.begin(), d.navigations.end(), url);
  };
  auto asked = [&](const std::string& url) {
    std::lock_guard lock(d.mutex);
    return asked_locked(url);
  };
  // Waits until each of `urls` has been decided, then for what must not follow.
  auto decided = [&](std::initializer_list<std::string> urls) {
    d.wait([&] { return std::ranges::all_of(urls, [&](const std::string& url) { return asked_locked(url) > 0; }); });
    d.watch_for_what_must_not_follow();
  };
  (void)main.navigate(site.url("/denied-program.html"));
  decided({site.url("/denied-program.html")});
  d.check(asked(site.url("/denied-program.html")) == 1 && requested("/denied-program.html") == 0,
          "a refused navigation the program asks for sends no request",
          fmt::format("asked {}, requested {}", asked(site.url("/denied-program.html")),
                      requested("/denied-program.html")));
  (void)main.navigate(site.url("/hop1"));
  decided({site.url("/hop1"), site.url("/denied-hop2")});
  d.check(asked(site.url("/hop1")) == 1 && asked(site.url("/denied-hop2")) == 1 && requested("/denied-hop2") == 0 &&
              requested("/hop3.html") == 0,
          "each redirect hop is decided before its request, and a refused hop is never sent",
          fmt::format("asked {} and {}, requested {} and {}", asked(site.url("/hop1")), asked(site.url("/denied-hop2")),
                      requested("/denied-hop2"), requested("/hop3.html")));

  // window.open without a user gesture reaches the new-window hook, and opens nothing.
  (void)main.navigate(site.url("/popup.html"));
  bool hooked = d.wait([&] { return !d.new_windows.empty(); });
  auto opened = eval(main, "window.__opened");
  d.check(hooked && d.new_windows.front() == site.url("/popup-target.html") && opened == "\"null\"",
          "window.open without a gesture is decided by the new-window hook",
          fmt::format("hook {}, window.open gave {}", hooked ? d.new_windows.front() : "not called",
                      opened.value_or("nothing")));

  // alert and confirm in frames: nothing shown, the frame goes on, confirm's promise rejects.
  (void)main.navigate(site.url("/frames.html") +
                      "?other=" + fmt::format("http://localhost:{}/dialog-frame.html", site.port()));
  bool reported = d.wait([&] { return d.reports.contains("frames"); });
  std::string frames;
  {
    std::lock_guard lock(d.mutex);
    frames = reported ? d.reports["frames"] : "no report";
  }
  const auto expected =
      Json::parse(R"({"same":{"frame":"same","alerted":"undefined","isPromise":true,"rejected":true},)"
                  R"("other":{"frame":"other","alerted":"undefined","isPromise":true,"rejected":true}})");
  d.check(reported && Json::parse(frames, nullptr, false) == expected,
          "alert and confirm are replaced in every frame", frames);

  // A form sent by form.submit(), which raises no submit event, to a refused URL sends nothing.
  eval(main, R"JS(const g = document.createElement("form"); g.method = "post"; g.action = "/denied-submit";
                  document.body.appendChild(g); g.submit(); 1)JS");
  decided({site.url("/denied-submit")});
  d.check(asked(site.url("/denied-submit")) == 1 && requested("/denied-submit") == 0,
          "a refused form.submit() of the page is decided before its request, and nothing is sent",
          fmt::format("asked {} sent {}", asked(site.url("/denied-submit")), requested("/denied-submit")));
  // The page's own navigations, which reach the shell's navigation decision only as their load
  // starts: each refused one is decided once, sends nothing, and the page stays. A refused hop of a
  // redirect chain the page started is never sent either, nor anything after it.
  struct PageNavigation {
    const char* name;
    const char* page;  // where the page is when it navigates
    const char* script;  // what it runs there, if the page does not navigate by itself
    const char* refused;
  };
  const PageNavigation page_navigations[] = {
      {"location.href", "/start.html", "location.href = '/denied-script.html'; 1", "/denied-script.html"},
      {"a scripted a.click()", "/start.html",
       "const a = document.createElement('a'); a.href = '/denied-click.html'; document.body.append(a); a.click(); 1",
       "/denied-click.html"},
      {"a meta refresh", "/refresh.html", nullptr, "/denied-refresh.html"},
      {"a frame of another origin moving the top document", "/top-frame.html", nullptr, "/denied-top.html"},
      {"a redirect hop of the page's navigation", "/start.html", "location.href = '/script-hop1'; 1",
       "/denied-script-hop2"},
  };
  for (const auto& navigation : page_navigations) {
    const std::string page = site.url(navigation.page);
    auto loads = [&] { return std::count(d.loads_finished.begin(), d.loads_finished.end(), page); };
    std::ptrdiff_t loads_before = 0;
    {
      std::lock_guard lock(d.mutex);
      loads_before = loads();
    }
    (void)main.navigate(page);
    d.wait([&] { return loads() > loads_before; });
    if (navigation.script) eval(main, navigation.script);
    decided({site.url(navigation.refused)});
    auto still = main.url();
    d.check(asked(site.url(navigation.refused)) == 1 && requested(navigation.refused) == 0 &&
                requested("/script-hop3.html") == 0 && still && *still == page,
            fmt::format("a refused navigation by {} sends no request and the page stays", navigation.name),
            fmt::format("asked {}, requested {}, the page is at {}", asked(site.url(navigation.refused)),
                        requested(navigation.refused), still ? *still : still.error()));
  }
}

// A page that changes its own address without loading (history.pushState, location.hash) and then
// fetches that address makes no navigation: nothing is decided, no load starts. A reload of the page,
// or a navigation to the address it shows, is decided as its load starts, while its server has not
// answered yet.
void check_same_document_and_reloads(shell::WebviewWindow& main, test::FixtureServer& site) {
  Driver& d = *driver;
  auto count = [&](const std::vector<std::string>& urls, const std::string& url) {
    std::lock_guard lock(d.mutex);
    return std::count(urls.begin(), urls.end(), url);
  };
  auto requested = [&](std::string_view target) {
    const auto log = site.requests();
    return std::count_if(log.begin(), log.end(), [&](const test::LoggedRequest& r) { return r.target == target; });
  };
  auto open = [&](const std::string& page) {
    const auto before = count(d.loads_finished, page);
    (void)main.navigate(page);
    d.wait([&] { return std::count(d.loads_finished.begin(), d.loads_finished.end(), page) > before; });
  };

  struct SameDocument {
    const char* name;
    const char* change;  // moves the page's address to `fetched` without a load
    const char* fetched;
  };
  const SameDocument same_documents[] = {
      {"history.pushState", "history.pushState({}, '', '/spa/route')", "/spa/route"},
      {"a change of location.hash", "location.hash = 'part'", "/spa.html"},
      {"history.pushState to an address with a fragment", "history.pushState({}, '', '/spa/other#part')",
       "/spa/other"},
  };
  for (const auto& change : same_documents) {
    const std::string page = site.url("/spa.html");
    open(page);
    const auto fetched_before = requested(change.fetched);
    std::size_t asked_before = 0, started_before = 0;
    {
      std::lock_guard lock(d.mutex);
      asked_before = d.navigations.size();
      started_before = d.loads_started.size();
    }
    eval(main, std::string(change.change) + R"JS(; window.__fetched = "pending";
        fetch(location.href).then((r) => r.text()).then((t) => { window.__fetched = t; },
                                                        (e) => { window.__fetched = String(e); }); 1)JS");
    const auto fetched = eval_until_settled(main, "window.__fetched");
    d.watch_for_what_must_not_follow();
    std::vector<std::string> asked, started;
    {
      std::lock_guard lock(d.mutex);
      asked.assign(d.navigations.begin() + static_cast<std::ptrdiff_t>(asked_before), d.navigations.end());
      started.assign(d.loads_started.begin() + static_cast<std::ptrdiff_t>(started_before), d.loads_started.end());
    }
    d.check(requested(change.fetched) > fetched_before && fetched && *fetched == "\"spa\"" && asked.empty() &&
                started.empty(),
            fmt::format("a fetch of the page's own address after {} is no navigation", change.name),
            fmt::format("fetched {}, decided [{}], started [{}]", fetched.value_or("nothing"), fmt::join(asked, " "),
                        fmt::join(started, " ")));
  }

  struct SameAddress {
    const char* name;
    const char* script;
  };
  const SameAddress same_addresses[] = {
      {"the page's own reload", "location.reload(); 1"},
      {"the page's navigation to the address it shows", "location.href = location.href; 1"},
  };
  for (const auto& load : same_addresses) {
    const std::string page = site.url("/reload-stalls.html");
    // Each first request answers; the next one stalls (the fixture answers in turn).
    site.script("/reload-stalls.html", {test::Reply::ok(test::Body::text(kStartPage)), [] {
                                          test::Reply stall = test::Reply::ok(test::Body::text(kStartPage));
                                          stall.head_delay = 20s;
                                          return stall;
                                        }()});
    open(page);
    const auto asked_before = count(d.navigations, page);
    const auto started_before = count(d.loads_started, page);
    const auto requested_before = requested("/reload-stalls.html");
    eval(main, load.script);
    // Its request reaches the server, which does not answer for 20 s: all of it seen well before then
    // came while the server had not answered.
    const bool decided = d.wait([&] {
      return std::count(d.navigations.begin(), d.navigations.end(), page) > asked_before &&
             std::count(d.loads_started.begin(), d.loads_started.end(), page) > started_before &&
             requested("/reload-stalls.html") > requested_before;
    }, 15s);
    d.check(decided, fmt::format("{} is decided and starts while its server has not answered", load.name),
            fmt::format("decided {} more, started {} more, requested {} more",
                        count(d.navigations, page) - asked_before, count(d.loads_started, page) - started_before,
                        requested("/reload-stalls.html") - requested_before));
  }
}

void drive(App& app, test::FixtureServer& site, const std::filesystem::path& out) {
  Driver& d = *driver;

  // A window on a local page: the bridge is there and the page's policy is in force.
  const std::string help = std::string(shell::kLocalPageRoot) + "index.html";
  auto created = app.create_window({
      .label = std::string(windows::kMainWindow),
      .url = help,
      .title = "Tolvenmark e2e",
      .inner_size = {1000, 700},
      .on_navigation =
          [](std::string_view url, shell::UserGesture) {
            driver->note([&] { driver->navigations.emplace_back(url); });
            return url.find("/denied") == std::string_view::npos;
          },
      .on_new_window =
          [](std::string_view url, shell::UserGesture) {
            driver->note([&] { driver->new_windows.emplace_back(url); });
          },
      .on_page_load =
          [](shell::WebviewWindow&, std::string_view url, shell::PageLoadEvent event) {
            if (event == shell::PageLoadEvent::kept) return;
            driver->note([&] {
              (event == shell::PageLoadEvent::finished ? driver->loads_finished : driver->loads_started)
                  .emplace_back(url);
            });
          },
  });
  d.check(created.has_value(), "the main window is created", created ? "" : created.error());
  if (!created) return;
  auto main = *created;
  (void)main->show();
  (void)main->set_focus();
  d.check(d.wait([&] { return d.loaded(help); }), "the local help page loads");
  auto local = eval(*main, R"JS(JSON.stringify({
      native: window.__TOLVENMARK_NATIVE__ === true,
      invoke: typeof (window.__TOLVENMARK_IPC__ && window.__TOLVENMARK_IPC__.invoke),
      inlineRan: (() => { const s = document.createElement("script"); s.textContent = "window.__inlineRan = true";
                          document.head.appendChild(s); return window.__inlineRan === true; })(),
      markerWritable: (() => { try { window.__TOLVENMARK_NATIVE__ = false; } catch (e) {}
                               return window.__TOLVENMARK_NATIVE__ !== true; })()
    }))JS");
  const std::string expected_local = R"({"native":true,"invoke":"function","inlineRan":false,"markerWritable":false})";
  d.check(local && Json::parse(*local, nullptr, false) == expected_local,
          "a local page has the bridge and its policy refuses inline script", local.value_or("no result"));

  // The library window opens and closes without ending the program.
  auto library = app.create_window(
      {.label = std::string(windows::kLibraryWindow), .url = std::string(shell::kLocalPageRoot) + "library.html"});
  d.check(library.has_value(), "a second window is created");
  if (library) {
    (void)(*library)->close();
    d.wait([&] { return app.get_webview_window(windows::kLibraryWindow) == nullptr; });
    d.check(app.get_webview_window(windows::kLibraryWindow) == nullptr, "a closed window is gone from the table");
  }

  // The fixture site: raw answer, JSON answers, refusals, a frame of another origin.
  std::string bytes = test::pattern_bytes(0, kBigSize);
  const std::string sha = crypto::sha256_hex(bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  const std::string frame = fmt::format("http://localhost:{}/frame.html", site.port());
  const std::string bridge = site.url("/bridge.html") + "?sha=" + sha + "&frame=" + frame;
  (void)main->navigate(bridge);
  bool reported = d.wait([&] { return d.reports.contains("bridge"); }, 60s);
  d.check(reported, "the bridge page reports");
  if (reported) {
    std::string results;
    {
      std::lock_guard lock(d.mutex);
      results = d.reports["bridge"];
    }
    auto r = Json::parse(results, nullptr, false);
    d.check(r.value("bigIsArrayBuffer", false) && r.value("bigLength", std::uint64_t{0}) == kBigSize,
            "the raw answer arrives as an ArrayBuffer of 53,060,580 bytes", json_of(results, "/bigError"));
    d.check(r.value("bigShaMatches", false), "the page's SHA-256 of the raw answer matches",
            json_of(results, "/bigSha256"));
    d.check(r.value("bigWrittenAndMoved", false), "the page writes into the raw answer's buffer and moves it on",
            json_of(results, "/bigWrittenAndMoved"));
    d.check(r["progress"] == Json::parse(R"([{"step":1},{"step":2},{"step":3}])"),
            "progress messages arrive in order before the answer", json_of(results, "/progress"));
    d.check(r["echo"] == Json::parse(R"({"ok":true,"value":{"n":7,"value":"ü\u2028\""}})"),
            "a JSON answer round-trips", json_of(results, "/echo"));
    d.check(r["fails"] == Json::parse(R"({"ok":false,"error":"boom"})"), "a rejection reaches the page",
            json_of(results, "/fails"));
    d.check(r["missing"] == Json::parse(R"({"ok":false,"error":"command nope not found"})"),
            "an unhandled command is not found", json_of(results, "/missing"));
    d.check(r["frame"] == Json::parse(R"({"ipc":"undefined","marker":"undefined","handler":"undefined",)"
                                      R"("parentIpc":"blocked","parentDocument":"blocked"})"),
            "a frame of another origin cannot reach the bridge", json_of(results, "/frame"));
    fmt::print("# raw answer of {} bytes in {} ms\n", kBigSize, json_of(results, "/bigMs"));
  }
  {
    std::lock_guard lock(d.mutex);
    d.check(std::find(d.commands.begin(), d.commands.end(), "frame-probe") == d.commands.end(),
            "no call from the frame reached the handler");
  }

  // A screenshot of the screen, after the page has painted.
  eval(*main, "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))), 1");
  const auto shot = out / "screenshot.png";
  bool shot_taken = run_program("import", {"-window", "root", shot.string()});
  std::error_code ignored;
  d.check(shot_taken && std::filesystem::file_size(shot, ignored) > 0, "a screenshot is saved", shot.string());

  // A denied navigation leaves the page where it was.
  eval(*main, "location.href = '/denied.html'; 1");
  bool asked = d.wait([&] {
    return std::any_of(d.navigations.begin(), d.navigations.end(),
                       [](const std::string& url) { return url.find("/denied.html") != std::string::npos; });
  });
  d.watch_for_what_must_not_follow();
  auto still = main->url();
  d.check(asked && still && *still == bridge, "a denied navigation is refused and the page stays",
          still ? *still : still.error());
  auto title = eval(*main, "document.title");
  d.check(title && *title == "\"bridge\"", "the page still runs after the refused navigation",
          title.value_or("no result"));

  // A page of an origin the gate does not admit is refused before any handler runs.
  const std::string other = fmt::format("http://localhost:{}/other.html", site.port());
  (void)main->navigate(other);
  d.wait([&] { return d.loaded(other); });
  const auto outcome = eval_until_settled(*main, "window.__result");
  d.check(outcome && *outcome == "\"refused: Command echo not allowed by ACL\"",
          "a call from another origin is refused", outcome.value_or("no result"));

  // A load that fails shows the engine's error page, which is no navigation of its own.
  const std::string unreachable = fmt::format("http://127.0.0.1:{}/unreachable.html", closed_port());
  (void)main->navigate(unreachable);
  d.wait([&] { return d.loaded(unreachable); });
  d.watch_for_what_must_not_follow();  // the error page loads right after the failure
  {
    std::lock_guard lock(d.mutex);
    auto count = [&](const std::vector<std::string>& urls) {
      return std::count(urls.begin(), urls.end(), unreachable);
    };
    d.check(count(d.navigations) == 1 && count(d.loads_finished) == 1,
            "a failed load is one navigation and its error page none",
            fmt::format("{} decided, {} finished", count(d.navigations), count(d.loads_finished)));
  }

  check_navigation_and_pages(app, *main, site);
  check_same_document_and_reloads(*main, site);

  // A second launch hands over and brings this window forward.
  (void)main->navigate(help);
  std::ofstream(out / "ready") << "ready";
  bool second = d.wait([&] { return !d.second_launches.empty(); }, 60s);
  d.check(second, "a second launch reaches the running instance");
  if (second) {
    std::lock_guard lock(d.mutex);
    const auto& [arguments, directory] = d.second_launches.front();
    d.check(arguments.size() == 5 && arguments[3] == "--second" && arguments[4] == "arg",
            "the second launch's arguments arrive", fmt::format("{}", fmt::join(arguments, " ")));
    d.check(!directory.empty(), "the second launch's working directory arrives");
  }
  auto visible = main->is_visible();
  d.check(visible && *visible, "the main window is shown after the second launch");
}

int run(const std::filesystem::path& out, bool second) {
  std::filesystem::create_directories(out);
  auto site = test::FixtureServer::start();
  if (!site) {
    fmt::print("not ok - fixture site: {}\n", site.error());
    return 1;
  }
  auto html = [](const char* text) {
    test::Reply reply = test::Reply::ok(test::Body::text(text));
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return std::vector<test::Reply>{reply};
  };
  (*site)->script("/bridge.html", html(kBridgePage));
  (*site)->script("/frame.html", html(kFramePage));
  (*site)->script("/other.html", html(kOtherOriginPage));
  (*site)->script("/denied.html", html(kDeniedPage));
  (*site)->script("/popup.html", html(kPopupPage));
  (*site)->script("/frames.html", html(kFramesPage));
  (*site)->script("/dialog-frame.html", html(kDialogFramePage));
  test::Reply slow = test::Reply::ok(test::Body::text("slow"));
  slow.head_delay = 20s;
  (*site)->script("/slow.html", {slow});
  test::Reply hang_up;
  hang_up.head_delay = 300ms;
  hang_up.hang_up = true;
  (*site)->script("/hangs-up.html", {hang_up});
  (*site)->script("/hop1", {test::Reply::redirect(302, (*site)->url("/denied-hop2"))});
  (*site)->script("/denied-hop2", {test::Reply::redirect(302, (*site)->url("/hop3.html"))});
  (*site)->script("/hop3.html", html(kDeniedPage));
  (*site)->script("/start.html", html(kStartPage));
  (*site)->script("/refresh.html", html(kRefreshPage));
  (*site)->script("/top-frame.html", html(kTopFramePage));
  (*site)->script("/move-top.html", html(kMoveTopPage));
  (*site)->script("/script-hop1", {test::Reply::redirect(302, (*site)->url("/denied-script-hop2"))});
  (*site)->script("/denied-script-hop2", {test::Reply::redirect(302, (*site)->url("/script-hop3.html"))});
  (*site)->script("/script-hop3.html", html(kDeniedPage));
  (*site)->script("/spa.html", html(kSpaPage));
  (*site)->script("/spa/route", html(kSpaPage));
  (*site)->script("/spa/other", html(kSpaPage));

  auto context = context::build_app_context(local_pages::make_embedded_pages(), main::command_rules());
  shell::ShellContext shell_context{
      .product_name = "Tolvenmark",
      .version = "0.0.0",
      .identifier = "com.tolvenmark.e2e",
      .pages = std::shared_ptr<const shell::LocalPageServer>(context, &context->page_server),
      .gate = std::make_shared<TestGate>((*site)->url("")),
      .icon = context->default_window_icon,
  };

  Driver d;
  driver = &d;
  shell::AppBuilder builder;
  builder
      .single_instance([](App& app, std::vector<std::string> arguments, std::string directory) {
        if (auto main = app.get_webview_window(windows::kMainWindow)) {
          (void)main->unminimize();
          (void)main->show();
          (void)main->set_focus();
        }
        driver->note([&] { driver->second_launches.emplace_back(std::move(arguments), std::move(directory)); });
      })
      .window_state({.file_name = ".window-state.json", .denylist = {std::string(windows::kLibraryWindow)}})
      .dialogs()
      .on_command(dispatch)
      .setup([&](App& app) -> Result<void> {
        std::thread([&app, &site, out] {
          drive(app, **site, out);
          (void)app.exit(driver->failures == 0 ? 0 : 1);
        }).detach();
        return {};
      });
  auto app = shell::gtk::build(std::move(builder), std::move(shell_context));
  if (second) {
    fmt::print("not ok - the second launch was not handed over ({})\n", app ? "it ran" : app.error());
    return 1;
  }
  if (!app) {
    fmt::print("not ok - the shell is built: {}\n", app.error());
    return 1;
  }
  (*app)->run([](App&, const shell::RunEvent&) {});
  return 1;  // not reached: the shell ends the process
}

}  // namespace
}  // namespace tolvenmark::e2e

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s run|second OUT_DIR [arguments]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  return tolvenmark::e2e::run(argv[2], mode == "second");
}
