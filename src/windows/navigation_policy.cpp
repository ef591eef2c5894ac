#include "src/windows/navigation_policy.h"

#include <cstdio>
#include <string>

#include "platform/shell/app.h"
#include "src/runtime_log/runtime_log.h"
#include "src/supervision/startup.h"
#include "src/url_policy/url_policy.h"

namespace tolvenmark::windows {

namespace {

void report(std::string_view prefix, const std::string& error) {
  std::string line = std::string(prefix) + error + "\n";
  std::fputs(line.c_str(), stderr);
}

void open_externally(shell::App& app, const url::Url& url) {
  if (auto opened = app.open_url(url.href()); !opened) report(kExternalOpenFailed, opened.error());
}

}  // namespace

bool on_main_navigation(shell::App& app, const url::Url& site, std::string_view url) {
  auto parsed = url::parse(url);
  const bool on_site = parsed && url_policy::is_same_origin(*parsed, site);
  const bool local_page =
      parsed && (url_policy::is_page(*parsed, url_policy::kHelpPage) || url_policy::is_page(*parsed, url_policy::kStartupPage));
  const bool allowed = on_site || local_page;
  support::record_event(app, startup::kMainLabel, "navigation-policy",
                        support::Details()
                            .add("destination", parsed ? url_policy::classify_page(*parsed) : url_policy::kClassOther)
                            .add("allowed", allowed));
  if (on_site) {
    startup::begin_connection(app, *parsed);
    return true;
  }
  if (local_page) return true;
  if (parsed && url_policy::is_web_url(*parsed)) open_externally(app, *parsed);
  return false;
}

void on_new_window(shell::App& app, const url::Url& site, std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return;
  if (url_policy::is_same_origin(*parsed, site)) {
    if (auto main = app.get_webview_window(startup::kMainLabel)) {
      if (auto navigated = main->navigate(parsed->href()); !navigated) report(kSiteOpenFailed, navigated.error());
    }
    return;
  }
  if (url_policy::is_web_url(*parsed)) open_externally(app, *parsed);
}

}  // namespace tolvenmark::windows
