// The shell contract's cases and the desktop they run on. A case is written once, against Desktop:
// what a user or an assistive technology sees and does (the menu bar and its items, dialogs and
// their buttons, keys) and the probe of the program (probe.h). Each shell brings its own Desktop:
// the simulated one in-process, the GTK one through AT-SPI, xdotool and the window manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenmark::contract {

using namespace std::chrono_literals;

struct MenuEntry {
  std::string submenu{};
  std::string label{};
  bool enabled = true;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// An open dialog as an assistive technology reads it: its accessible name and its buttons.
struct DialogView {
  std::string name{};
  std::string text{};  // the texts it shows, joined by line feeds
  std::vector<std::string> buttons{};
};

// What a page may do: follow a link or submit a form (its fields POSTed) that the user clicks,
// follow a link the user clicks in a frame of the page that opens in the top document, navigate by
// script (location.href), by script again and again as fast as it can (to url + "?n", `times` times,
// one after the other), call window.open, call it again and again (as the script navigations, a few
// windows within each of the page's turns, each opening at once, until `times` or until it is told to
// stop: stop_flood, once every window it opened has returned), call alert() inside frames of its own
// (one with its own document, one made by script that alerts at once, before any content of its own),
// or reload itself behind a "leave this page?" prompt (beforeunload, after a click in the page) that
// the user answers with "leave" two seconds later. The page's own handler of one click of the user
// (click_opens) or of one key press (key_opens) calls window.open `times` times (url + "?n"); or the
// user holds a key down until it has repeated (held_key_opens), and the page's handler opens one
// window for each of its first `times` key downs.
struct PageAction {
  enum class Kind {
    link, frame_link, form, script, script_flood, open, open_flood, stop_flood, frame_alert, reload_behind_prompt,
    click_opens, key_opens, held_key_opens
  };
  Kind kind = Kind::link;
  std::string url{};
  int times = 1;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The application menu of the main window: every submenu's items, in order.
  virtual std::vector<MenuEntry> menu() = 0;
  // The main window's menu bar is on screen.
  virtual bool menu_bar_showing() = 0;
  // Clicks the item of the submenu; false when it cannot be found or is not enabled.
  virtual bool choose(std::string_view submenu, std::string_view label) = 0;
  // Presses a key with the main window focused, e.g. "F11".
  virtual void press(std::string_view key) = 0;

  // Message dialogs (alerts) open now, in no particular order.
  virtual std::vector<DialogView> dialogs() = 0;
  // Presses the button of the open dialog whose text holds `message`.
  virtual bool click(std::string_view message, std::string_view button) = 0;
  // Closes the dialog with this window title by its close button (the window manager's close).
  virtual bool close(std::string_view title) = 0;
  // In the open save dialog with this title: types the file's path and saves, or cancels. A relative
  // path is a name typed into the folder the dialog shows.
  virtual bool save_as(std::string_view dialog, const std::filesystem::path& file) = 0;
  virtual bool cancel_save(std::string_view dialog) = 0;

  // The program's top-level windows with a webview, by their labels' titles: how many are open.
  virtual int windows() = 0;
  // Closes a window with its close button; the window is named by its title.
  virtual bool close_window(std::string_view title) = 0;
  // The page in the window (by label) does something: links and forms with the user's click, the
  // rest on its own, without a user's gesture. True once the page is seen to have done it: the
  // click reached the link, the form was submitted, the script ran (a flood: began), window.open
  // returned, every frame's alert returned.
  virtual bool page_does(std::string_view label, const PageAction& action) = 0;
  // The URLs the program handed to the system's default handler (the default browser), in order.
  virtual std::vector<std::string> handed_to_browser() = 0;
  // The connection-help page's button with this id ("retry", "browser") is clicked.
  virtual bool help_page_clicks(std::string_view button) = 0;
  // How many requests left the program for URLs that start with this text, where the desktop can
  // see them (a loopback server of the desktop's own); none where it cannot.
  virtual std::optional<int> requests(std::string_view url_prefix) = 0;
  // A loopback origin of the desktop's own that is neither the trainer site nor a local page.
  virtual std::string other_origin() = 0;
  // What the start page's script does once painted: it asks for the hand-over to the site. A shell
  // that runs page scripts does this by itself; one that does not plays the script's part.
  virtual void start_page_runs() {}
  // How often the program has started again.
  virtual int restarts() = 0;
  // The program's exit code once it has ended (its last start, after restarts); none while it runs.
  virtual std::optional<int> exit_code() = 0;
  // The text of the runtime log of the program's current start.
  virtual std::string runtime_log() = 0;
  // The program's local data directory (where temporary profiles are made).
  virtual std::filesystem::path local_data_dir() = 0;
  // The main window's webview keeps its data in this directory.
  virtual bool main_webview_data_in(const std::filesystem::path& dir) = 0;
  // From now on the trainer site's page marks itself ready (its application root is there) or not.
  virtual void site_marks_ready(bool ready) = 0;
  // From now on the trainer site answers requests for its pages, or takes them and never answers.
  virtual void site_answers(bool answers) = 0;
  // From now on the trainer site answers the path (and query) `path` with a redirect to `to`.
  virtual void site_redirects(std::string_view path, std::string to) = 0;
  // From now on the trainer site answers the path (and query) `path` with 204, no content.
  virtual void site_answers_no_content(std::string_view path) = 0;
  // From now on the trainer site can be reached, or not at all (offline: no connection is taken).
  virtual void site_reachable(bool reachable) = 0;
  // The JSON text of what the script evaluates to in the window's page; none where the shell runs no
  // page script (or no answer came).
  virtual std::optional<std::string> page_reads(std::string_view /*label*/, std::string_view /*script*/) {
    return std::nullopt;
  }
  // The texts an assistive technology reads in the window's page, joined by line feeds; none where
  // the shell shows no page of its own.
  virtual std::optional<std::string> page_text(std::string_view /*label*/) { return std::nullopt; }
  // The file name the open save dialog with this title proposes; none while it is not open.
  virtual std::optional<std::string> save_dialog_name(std::string_view dialog) = 0;
  // The program's home folder, and the documents folder its desktop names there; both exist when
  // the case begins.
  virtual std::filesystem::path home_dir() = 0;
  virtual std::filesystem::path documents_dir() = 0;

  // A command to the program's probe and its one-line answer.
  virtual std::string probe(std::string_view command) = 0;
  // Lets the desktop and the program run until `done` holds, at most `limit`.
  virtual bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) = 0;
  // A directory of this case's own.
  virtual std::filesystem::path scratch() = 0;
  // A picture of the screen into the build tree, where the shell can take one.
  virtual void screenshot(std::string_view /*name*/) {}
};

// What a case found wrong; empty when it passed.
class Findings {
 public:
  void expect(bool holds, std::string what) {
    if (!holds) failures_.push_back(std::move(what));
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

struct Case {
  std::string name;
  std::function<void(Desktop&, Findings&)> run;
  // The trainer site marks itself ready from the program's start; false: its page never does, until
  // the case says otherwise (Desktop::site_marks_ready).
  bool site_ready = true;
  // The trainer site can be reached from the program's start; false: it is offline until the case
  // says otherwise (Desktop::site_reachable).
  bool site_reachable = true;
  // Why the GTK shell does not run the case yet; empty: it does. Enable a case by emptying this.
  std::string gtk_pending{};
  // Why the simulated shell does not run the case (it has no such page); empty: it does.
  std::string sim_pending{};
};

// The one table of cases, for every shell.
const std::vector<Case>& cases();

}  // namespace tolvenmark::contract
