// What the main window may show: the trainer site and the two local supervision pages. Every other
// link goes to the user's default browser (web URLs only); no page ever opens a second window.
// Both hooks hold their own copy of the site base URL and run on the main thread. Hand-offs to the
// browser that no user gesture started are limited (hand_off_limit.h), and so is every one after the
// first of a gesture, which the shell tells as started by none: those past the limit are
// dropped, and how many were is recorded as "external-open-dropped" once a second at most. Every
// navigation's decision is recorded as "navigation-policy"; a new window's decision is not recorded.
#pragma once

#include <string_view>

#include "platform/shell/window.h"
#include "platform/url/url.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::windows {

inline constexpr std::string_view kExternalOpenFailed = "打开外部链接失败：";
inline constexpr std::string_view kSiteOpenFailed = "打开站内链接失败：";
inline constexpr std::string_view kHandOffsDroppedEvent = "external-open-dropped";

// Decides a top-level navigation of `main`; a navigation to the site begins a new connection.
bool on_main_navigation(shell::App& app, const url::Url& site, std::string_view url, shell::UserGesture gesture);

// A page of `main` asks for a new window: a site URL goes into `main`, a web URL to the default
// browser; the request itself is always refused.
void on_new_window(shell::App& app, const url::Url& site, std::string_view url, shell::UserGesture gesture);

}  // namespace tolvenmark::windows
