// What the main window may show: the trainer site and the two local supervision pages. Every other
// link goes to the user's default browser (web URLs only); no page ever opens a second window.
// Both hooks hold their own copy of the site base URL and run on the main thread.
#pragma once

#include <string_view>

#include "platform/url/url.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::windows {

inline constexpr std::string_view kExternalOpenFailed = "打开外部链接失败：";
inline constexpr std::string_view kSiteOpenFailed = "打开站内链接失败：";

// Decides a top-level navigation of `main`; a navigation to the site begins a new connection.
bool on_main_navigation(shell::App& app, const url::Url& site, std::string_view url);

// A page of `main` asks for a new window: a site URL goes into `main`, a web URL to the default
// browser; the request itself is always refused.
void on_new_window(shell::App& app, const url::Url& site, std::string_view url);

}  // namespace tolvenmark::windows
