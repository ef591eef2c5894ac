// Windows and their webviews, by label (each window holds one webview of the same label).
//
// Threads: every request may be made from any thread. On the main thread it is carried out at once,
// inside the call. From another thread a request without a value is posted to the main thread and
// returns once posted; a query is posted and waits for the main thread's answer. A request fails
// when the window is gone or the event loop no longer takes work.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/shell/controller.h"
#include "platform/shell/dialog.h"
#include "platform/shell/types.h"

namespace tolvenmark::shell {

class WebviewWindow;

// A page load started; finished (its document, or the engine's page for its failure, is shown); or
// kept: it ended without replacing the document shown (refused in a redirect, answered with no
// content, turned into a download, stopped), which stays. A load superseded by a newer one is
// neither finished nor kept: the newer one has started.
enum class PageLoadEvent { started, finished, kept };

// Whether the user's own action (a click, a key press) started a navigation or a new-window
// request, as far as the engine tells: a page's script on its own, a redirect and the program's own
// loads did not. One click or key press is one gesture, told with the first navigation or new-window
// request it started; the rest of that handler's requests, and those of a key's auto-repeat, have
// none. A shell that cannot tell answers no.
enum class UserGesture { no, yes };

// Decides a top-level navigation of the webview before it starts (links, script navigations, the
// program's own navigate requests, reloads and redirects): true lets it proceed. Main thread.
using NavigationHook = std::function<bool(std::string_view url, UserGesture gesture)>;
// A page asks to open a URL in a new window. The request is always refused; the hook decides what
// happens instead. Main thread.
using NewWindowHook = std::function<void(std::string_view url, UserGesture gesture)>;
// A page load of the webview started or finished. Main thread.
using PageLoadHook = std::function<void(WebviewWindow& webview, std::string_view url, PageLoadEvent event)>;
// The window manager confirmed a change of the window's fullscreen state (a set_fullscreen request,
// the restored placement at creation, or the desktop's own doing): is_fullscreen reads the new state
// from here on. A request is only a request; its confirmation may come after the request returned,
// on a turn of its own. Main thread.
using FullscreenHook = std::function<void(WebviewWindow& window, bool fullscreen)>;

// The result of a script evaluation: the value as JSON text ("null" when the script threw or had
// no value that JSON can carry). Called at most once, on the main thread; it may instead be
// destroyed without being called (the webview closed first).
using ScriptResultHandler = std::move_only_function<void(std::string result_json)>;

// A job that runs with the platform webview's controller, on the main thread.
using ControllerJob = std::move_only_function<void(BrowserController& controller)>;

struct WindowSpec {
  std::string label{};
  std::string url;  // the first page: a local page URL (origins.h) or a web URL
  std::string title{};
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size{};
  // Run in the main frame of every document before the page's own scripts.
  std::vector<std::string> initialization_scripts{};
  NavigationHook on_navigation{};  // empty: every navigation proceeds
  NewWindowHook on_new_window{};   // empty: refused without further action
  PageLoadHook on_page_load{};
  FullscreenHook on_fullscreen_changed{};
  // Shown in place of the engine's own page for a failed load of a web page (offline, refused), under
  // the failed load's URL; an HTML document that needs nothing fetched. Empty: the engine's page.
  std::string failed_load_html{};
  // The webview's data directory (cookies, storage, cache); empty: the shell's default profile.
  std::optional<std::filesystem::path> data_directory{};
};

class WebviewWindow {
 public:
  virtual ~WebviewWindow() = default;

  virtual const std::string& label() const = 0;

  // Window queries.
  virtual Result<bool> is_fullscreen() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  // Whether the display lets the program read and set window positions. A Wayland compositor
  // places windows itself and tells no client where: there outer_position fails and
  // set_outer_position does nothing.
  virtual Result<bool> knows_position() { return true; }
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  // Window requests. A fullscreen request may return before the window manager has confirmed it
  // (WindowSpec::on_fullscreen_changed).
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
  virtual Result<void> set_inner_size(PhysicalSize size) = 0;
  virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> set_title(std::string title) = 0;
  // As if the user closed the window: the window is destroyed.
  virtual Result<void> close() = 0;
  // The application menu bar in this window; nothing happens for a window without a menu.
  virtual Result<void> hide_menu() = 0;
  virtual Result<void> show_menu() = 0;
  // This window as the owner of a dialog.
  virtual Result<DialogParent> dialog_parent() = 0;

  // Webview requests.
  virtual Result<std::string> url() = 0;  // the current top-level URL
  virtual Result<void> navigate(std::string url) = 0;
  virtual Result<void> reload() = 0;
  // Evaluates a script in the main frame; the handler receives the result (see ScriptResultHandler).
  virtual Result<void> eval(std::string script, ScriptResultHandler on_result) = 0;
  // Runs the job with the platform webview: at once on the main thread, else posted to it. The
  // result tells only whether the request was accepted.
  virtual Result<void> with_controller(ControllerJob job) = 0;
};

}  // namespace tolvenmark::shell
