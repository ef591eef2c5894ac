// What a webview shows or is about to show, decided on parsed URLs: the local pages the shell serves
// on its local page origin, and the remote trainer site under its base URL. Two URLs are compared by
// their standard serialisations, never by the text a caller happened to pass. Pure; any thread.
//
//   if (url_policy::is_page(url, url_policy::kHelpPage)) ...
//   record_event(app, "main", "page-load", Details().add("destination", url_policy::classify_page(url)));
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/url/url.h"

namespace tolvenmark::url_policy {

inline constexpr std::string_view kStartupPage = "startup.html";
inline constexpr std::string_view kHelpPage = "index.html";
inline constexpr std::string_view kLibraryPage = "library.html";
inline constexpr std::string_view kSitePath = "/trainer/";

// URL classes, as runtime-log details name them.
inline constexpr std::string_view kClassStartup = "startup";
inline constexpr std::string_view kClassHelp = "help";
inline constexpr std::string_view kClassLibrary = "library";
inline constexpr std::string_view kClassSite = "site";
inline constexpr std::string_view kClassOther = "other";

// The local page's URL on the shell's local page origin.
url::Url page_url(std::string_view page);

// The URL's serialisation equals that of page_url(page), byte for byte (no query, no fragment).
bool is_page(const url::Url& url, std::string_view page);
bool is_page(std::string_view url, std::string_view page);

// http or https, with no user name and no password.
bool is_web_url(const url::Url& url);
bool is_web_url(std::string_view url);

// `a` is a web URL and both have the same origin.
bool is_same_origin(const url::Url& a, const url::Url& b);
bool is_same_origin(std::string_view a, const url::Url& b);

// "startup", "help", "library", "site" or "other"; a text that does not parse is "other".
std::string_view classify_page(const url::Url& url);
std::string_view classify_page(std::string_view url);

// The trainer site's base URL: the configured site origin followed by "/trainer/".
Result<url::Url> site_base_url();
// The same for another origin (tests with a loopback site).
Result<url::Url> site_base_url_for(std::string_view origin);

// The main webview's current URL, as the shell reported it, is the connection-help page.
bool is_help_page(const Result<std::string>& current_url);

}  // namespace tolvenmark::url_policy
