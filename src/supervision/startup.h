// Supervision of the main window's connection to the trainer site. The window starts on the local
// start page, which hands over to the site; every navigation of `main` to the site begins a new
// connection (a new generation). After each finished load of the site the page's ready mark is
// read; when no valid mark has been seen 30 seconds after a connection began, `main` goes to the
// connection-help page and the recovery dialog opens.
//
// A navigation of `main` that ends without replacing the shown document (refused in a redirect, a
// response without content, a download) returns supervision to that document's connection: its
// target, phase and generation, so that the navigation's own watchdog does nothing and the
// document's goes on as before.
//
// Lock order: the Startup lock first, the runtime log's second (the ready check records while
// holding it). The generation makes the late steps safe: each compares the generation it was started
// with against the current one under the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "platform/shell/window.h"
#include "platform/url/url.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::supervision {

inline constexpr std::chrono::seconds kConnectionTimeout{30};
inline constexpr std::chrono::seconds kReadyCheckTimeout{2};
inline constexpr std::string_view kReadyMarkExpression = "window.__TOLVENMARK_PAGE_READY__ || null";


inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseLoading = "loading";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseHelp = "help";
inline constexpr std::string_view kPhaseTimeout = "timeout";

// What connection_action rejects with.
inline constexpr std::string_view kNotForThisPage = "此操作只用于本地连接帮助页";
inline constexpr std::string_view kBrowserFailed = "暂时无法打开浏览器";
inline constexpr std::string_view kStartFailed = "暂时无法打开训练器";
inline constexpr std::string_view kRetryFailed = "暂时无法重新连接";

// The page-supervision state, managed by the application.
struct Startup {
  Startup(url::Url site_base, std::uint64_t now_ms)
      : site(site_base), target(std::move(site_base)), started_at_ms(now_ms) {}

  const url::Url site;  // read without the lock

  // Under `lock`.
  mutable std::mutex lock;
  url::Url target;
  std::string phase{kPhaseIdle};
  std::uint64_t generation = 0;
  std::uint64_t started_at_ms = 0;
  // The latest generation handed out: a generation is never given twice, also once a kept document
  // has taken its own back.
  std::uint64_t last_generation = 0;
  // The connection of the document shown while a navigation is under way: what a navigation that
  // keeps it returns to. None while the current connection's own document is shown.
  struct Connection {
    url::Url target;
    std::string phase;
    std::uint64_t generation = 0;
    std::uint64_t started_at_ms = 0;
  };
  std::optional<Connection> shown{};

  struct View {
    std::string target;
    std::string phase;
    std::uint64_t generation = 0;
    std::uint64_t started_at_ms = 0;
  };
  View view() const;
};

// The page's ready mark.
struct Ready {
  std::uint64_t at = 0;
  std::string page{};
};
Result<Ready> read_ready_mark(std::string_view json_text);

// Whole Unix milliseconds of the application's clock.
std::uint64_t now_unix_ms(shell::App& app);

// Main thread. A new connection: phase "loading", generation raised, a new watchdog.
void begin_connection(shell::App& app, const url::Url& url);

rt::Task<void> connection_watchdog_task(shell::App& app, std::uint64_t generation);
rt::Task<void> check_page_ready(shell::App& app, std::uint64_t generation);
rt::Task<void> ready_check_task(shell::App& app, std::uint64_t generation);

// Main thread.
void on_connection_timeout(shell::App& app, std::uint64_t generation);

// The page-load hook of `main`. Main thread.
void on_page_load(shell::App& app, shell::WebviewWindow& webview, std::string_view url, shell::PageLoadEvent event);

// The page command: "start" from the start page, "retry" or "browser" from the help page, in `main`
// only. Main thread.
Result<void> connection_action(shell::App& app, shell::WebviewWindow& caller, std::string_view action);

}  // namespace tolvenmark::supervision
