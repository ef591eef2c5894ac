// The program's side of the shell contract: the client as it ships, plus a probe that a driver
// talks to in text lines. The probe asks the shell for what a user cannot (the confirmed fullscreen
// state, a window's URL, which local pages were served) and shows the dialogs that the cases answer
// through the desktop. It never blocks the main thread: a command starts its work and returns, and
// what happens later (a dialog's answer, a save dialog's choice) is added to its log.
//
//   probe: "dialog 3"            shows "Contract · 3" with the buttons 甲 乙 丙; logs "answer 3 second"
//          "dialog 0"            the same with the dialog service's own OK button
//          "save report.json"    opens the save dialog "Contract · save"; logs "saved PATH" or "cancelled"
//          "save-other r.json"   the same with the save dialog "Contract · save other"
//          "fullscreen"          answers "true" or "false", as the window manager confirmed it
//          "url library"         the window's URL, or "none"; a local page that the local page origin
//                                never served answers "unserved URL" (the shell names the page it was
//                                asked for before anything loaded)
//          "served index.html"   how often the local page origin served that page
//          "eval library JS"     evaluates the script in the window; its result is not waited for
//          "read K library JS"   evaluates the script in the window; logs "K=RESULT" (its JSON text)
//          "log"                 every logged line so far, joined by "|"
//          "windows PREFIX"      when the page asked for new windows of URLs that start with PREFIX, as the
//                                shell noted them (window_requested): milliseconds, joined by " "
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/local_pages.h"

namespace tolvenmark::contract {

inline constexpr std::string_view kDialogTitlePrefix = "Contract · ";
inline constexpr std::string_view kSaveTitle = "Contract · save";
inline constexpr std::string_view kOtherSaveTitle = "Contract · save other";
inline constexpr std::string_view kButtons[] = {"甲", "乙", "丙"};

// Counts the paths that the local page origin serves, for any window.
class CountingPages final : public shell::LocalPageServer {
 public:
  explicit CountingPages(std::shared_ptr<const shell::LocalPageServer> inner) : inner_(std::move(inner)) {}
  shell::ServedPage serve(std::string_view path) const override;
  int served(std::string_view path) const;

 private:
  std::shared_ptr<const shell::LocalPageServer> inner_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, int, std::less<>> served_;
};

class Probe {
 public:
  Probe(shell::App& app, std::shared_ptr<const CountingPages> pages) : app_(app), pages_(std::move(pages)) {}
  ~Probe();

  // Any thread. The answer is one line.
  std::string handle(std::string_view command);

  // The shell is handing a page's request for a new window of `url` to the program's hook, at
  // `at_ms` (whole milliseconds of the monotonic clock). Any thread.
  void window_requested(std::string url, std::uint64_t at_ms);

 private:
  void note(std::string line);

  shell::App& app_;
  std::shared_ptr<const CountingPages> pages_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, std::uint64_t>> windows_requested_;
  std::vector<std::thread> savers_;
};

// The shell context of the client with a counting page server in it.
std::pair<shell::ShellContext, std::shared_ptr<const CountingPages>> counted(shell::ShellContext context);

// The client's builder with the update check pointed at a closed loopback port (the cases never
// reach the release host) and its setup hook followed by `after_setup`.
shell::AppBuilder client_builder(std::function<void(shell::App&)> after_setup);
void quiet_update_check(shell::App& app);

}  // namespace tolvenmark::contract
