/*
 * Judges URLs by their parsed, serialised form. Each text overload parses first, then answers
 * false or "other" when parsing fails. A local page is recognised only when its href equals
 * page_url's, so a query or a fragment makes it a different URL. classify_page tries the three
 * local pages first and the trainer site's origin after them.
 */
#include "src/url_policy/url_policy.h"

#include <cstdio>
#include <cstdlib>

#include "config/build_config.h"
#include "platform/base/process_output.h"
#include "platform/shell/origins.h"

namespace tolvenmark::url_policy {

url::Url page_url(std::string_view page) {
  auto parsed = url::parse(std::string(shell::kLocalPageRoot) + std::string(page));
  if (!parsed) {
    // Both parts are constants of the program: a failure here is a defect, not a state.
    stderr_line("the local page URL of " + std::string(page) + " does not parse");
    std::abort();
  }
  return *std::move(parsed);
}

// Both sides are serialised, so "…/index.html?x=1" is not the help page.
bool is_page(const url::Url& url, std::string_view page) { return url.href() == page_url(page).href(); }

bool is_page(std::string_view url, std::string_view page) {
  auto parsed = url::parse(url);
  return parsed && is_page(*parsed, page);
}

bool is_web_url(const url::Url& url) {
  return (url.scheme() == "http" || url.scheme() == "https") && url.username().empty() && url.password().empty();
}

bool is_web_url(std::string_view url) {
  auto parsed = url::parse(url);
  return parsed && is_web_url(*parsed);
}

// Only `a` is tested as a web URL; `b` must match its origin.
bool is_same_origin(const url::Url& a, const url::Url& b) { return is_web_url(a) && a.origin() == b.origin(); }

bool is_same_origin(std::string_view a, const url::Url& b) {
  auto parsed = url::parse(a);
  return parsed && is_same_origin(*parsed, b);
}

std::string_view classify_page(const url::Url& url) {
  if (is_page(url, kStartupPage)) return kClassStartup;
  if (is_page(url, kHelpPage)) return kClassHelp;
  if (is_page(url, kLibraryPage)) return kClassLibrary;
  // Any path on the site's origin counts as "site", not only paths under /trainer/. When the
  // configured origin doesn't parse, nothing is classed as "site".
  if (auto site = site_base_url(); site && is_same_origin(url, *site)) return kClassSite;
  return kClassOther;
}

std::string_view classify_page(std::string_view url) {
  auto parsed = url::parse(url);
  return parsed ? classify_page(*parsed) : kClassOther;
}

Result<url::Url> site_base_url_for(std::string_view origin) {
  auto parsed = url::parse(std::string(origin) + std::string(kSitePath));
  if (!parsed) return fail("the trainer site address does not parse: " + std::string(url::describe(parsed.error())));
  return *std::move(parsed);
}

Result<url::Url> site_base_url() { return site_base_url_for(config::kBuildConfig.site_origin); }

// A shell error in place of a URL counts as not the help page.
bool is_help_page(const Result<std::string>& current_url) { return current_url && is_page(*current_url, kHelpPage); }

}  // namespace tolvenmark::url_policy
