/*
 * Implements the probe's commands and the helpers that wire it into the client. CountingPages
 * wraps another local page server and counts each requested path under a lock before delegating to
 * it. Probe::handle splits a command into a verb and the rest and dispatches on the verb. Work
 * that finishes later (dialog answers, save choices, script results) goes to callbacks or saver
 * threads, which append to the log through note(); the "log" command reads that log back.
 * counted() puts the counting server into a shell context, and client_builder runs a hook after
 * the client's own setup so the probe can be made once the app exists.
 */
#include "tests/contract/probe.h"

#include <fmt/format.h>

#include <thread>
#include <variant>

#include "platform/shell/dialog.h"
#include "platform/shell/origins.h"
#include "platform/shell/window.h"
#include "src/main/run_events.h"
#include "src/updates/settings.h"

namespace tolvenmark::contract {

// The map's std::less<> lets a string_view be looked up without a copy. A path gets an entry on
// first sight and is counted before the inner server is asked, whatever it returns.
shell::ServedPage CountingPages::serve(std::string_view path) const {
  {
    std::lock_guard lock(mutex_);
    auto found = served_.find(path);
    if (found == served_.end()) found = served_.emplace(std::string(path), 0).first;
    ++found->second;
  }
  return inner_->serve(path);
}

int CountingPages::served(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto found = served_.find(path);
  return found == served_.end() ? 0 : found->second;
}

// Waits for every saver thread, so none outlives the log or app_ it writes to.
Probe::~Probe() {
  for (auto& saver : savers_) saver.join();
}

void Probe::note(std::string line) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(line));
}

void Probe::window_requested(std::string url, std::uint64_t at_ms) {
  std::lock_guard lock(mutex_);
  windows_requested_.emplace_back(std::move(url), at_ms);
}

namespace {

std::string_view answer_text(shell::DialogAnswer answer) {
  switch (answer) {
    case shell::DialogAnswer::first: return "first";
    case shell::DialogAnswer::second: return "second";
    case shell::DialogAnswer::third: return "third";
    case shell::DialogAnswer::closed: break;
  }
  return "closed";
}

// Splits at the first space only: "read K library JS" gives "read" and "K library JS". With no
// space, the whole text is the verb and the rest is empty.
std::pair<std::string_view, std::string_view> split(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

}  // namespace

std::string Probe::handle(std::string_view command) {
  auto [verb, rest] = split(command);
  if (verb == "dialog") {
    auto [number, owner] = split(rest);
    // Only the first character is read as a digit, so "dialog 12" means 1. Characters that give a
    // value above three are rejected below.
    const std::size_t count = number.empty() ? 0 : static_cast<std::size_t>(number.front() - '0');
    if (count > 3) return "error: at most three buttons";
    shell::MessageDialog dialog{.title = fmt::format("{}{}", kDialogTitlePrefix, count),
                                .message = fmt::format("{} buttons", count)};
    for (std::size_t i = 0; i < count; ++i) dialog.buttons.emplace_back(kButtons[i]);
    // The owner defaults to "main". If that window or its dialog parent is missing, the dialog is
    // shown without a parent.
    if (auto parent_window = app_.get_webview_window(owner.empty() ? "main" : owner)) {
      if (auto parent = parent_window->dialog_parent()) dialog.parent = *parent;
    }
    app_.dialogs()->show_message(std::move(dialog), [this, count](shell::DialogAnswer answer) {
      note(fmt::format("answer {} {}", count, answer_text(answer)));
    });
    return "ok";
  }
  if (verb == "save" || verb == "save-other") {
    const auto title = std::string(verb == "save" ? kSaveTitle : kOtherSaveTitle);
    // Guards savers_ against concurrent handle() calls.
    std::lock_guard lock(mutex_);
    // choose_save_path waits for the user's choice, so it runs on its own thread to keep handle()
    // from blocking. The outcome is an error, a path, a SaveUrl, or otherwise a cancellation.
    savers_.emplace_back([this, title, name = std::string(rest)] {
    auto choice = app_.dialogs()->choose_save_path({.title = title, .default_name = name});
      if (!choice) return note("save failed " + choice.error());
      if (auto* path = std::get_if<std::filesystem::path>(&*choice)) return note("saved " + path->string());
      if (auto* url = std::get_if<shell::SaveUrl>(&*choice)) return note("saved-url " + url->url);
      note("cancelled");
    });
    return "ok";
  }
  if (verb == "fullscreen") {
    auto main = app_.get_webview_window("main");
    if (!main) return "none";
    auto fullscreen = main->is_fullscreen();
    return fullscreen ? (*fullscreen ? "true" : "false") : "error: " + fullscreen.error();
  }
  if (verb == "url") {
    auto window = app_.get_webview_window(rest);
    if (!window) return "none";
    auto url = window->url();
    if (!url) return "error: " + url.error();
    if (url->starts_with(shell::kLocalPageRoot)) {
      // Keeps the root's final '/', so the page has the same leading-slash form that serve()
      // counted. The query or fragment is cut off before the lookup.
      auto page = std::string_view(*url).substr(shell::kLocalPageRoot.size() - 1);
      if (pages_->served(page.substr(0, page.find_first_of("?#"))) == 0) return "unserved " + *url;
    }
    return *url;
  }
  // "served index.html" looks up "/index.html".
  if (verb == "served") return std::to_string(pages_->served("/" + std::string(rest)));
  if (verb == "eval") {
    auto [label, script] = split(rest);
    auto window = app_.get_webview_window(label);
    if (!window) return "none";
    auto evaluated = window->eval(std::string(script), [](std::string) {});
    return evaluated ? "ok" : "error: " + evaluated.error();
  }
  if (verb == "read") {
    auto [key, more] = split(rest);
    auto [label, script] = split(more);
    auto window = app_.get_webview_window(label);
    if (!window) return "none";
    // The key is copied because the callback runs after handle() has returned.
    auto evaluated = window->eval(std::string(script), [this, key = std::string(key)](std::string result) {
      note(key + "=" + result);
    });
    return evaluated ? "ok" : "error: " + evaluated.error();
  }
  if (verb == "windows") {
    std::lock_guard lock(mutex_);
    std::string times;
    for (const auto& [url, at_ms] : windows_requested_) {
      // A prefix match, so an empty prefix lists every request.
      if (url.starts_with(rest)) times += (times.empty() ? "" : " ") + std::to_string(at_ms);
    }
    return times;
  }
  if (verb == "log") {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : log_) all += (all.empty() ? "" : "|") + line;
    return all;
  }
  return "error: unknown command";
}

std::pair<shell::ShellContext, std::shared_ptr<const CountingPages>> counted(shell::ShellContext context) {
  // The same pointer goes into the context and is returned, so the test reads the counts of the
  // server the shell actually uses.
  auto pages = std::make_shared<const CountingPages>(context.pages);
  context.pages = pages;
  return {std::move(context), pages};
}

void quiet_update_check(shell::App& app) {
  auto updates = std::make_shared<updates::UpdateSettings>(updates::default_update_settings(app));
  updates->updater.endpoint = "https://127.0.0.1:9/contract/latest.json";
  app.manage(updates);
}

shell::AppBuilder client_builder(std::function<void(shell::App&)> after_setup) {
  auto builder = main::make_app_builder();
  auto setup = builder.setup_hook();
  builder.setup([setup, after_setup = std::move(after_setup)](shell::App& app) -> Result<void> {
    auto done = setup(app);
    // after_setup runs only when the client's setup succeeded, and that result is passed on
    // unchanged.
    if (done) after_setup(app);
    return done;
  });
  return builder;
}

}  // namespace tolvenmark::contract
