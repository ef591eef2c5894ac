/*
 * Decides whether a command caller is the library window showing the library page, with the URL
 * query moved onto the blocking pool when it runs from a command task.
 */
#include "src/map_assets/library/library_window.h"

#include "platform/runtime/blocking.h"
#include "platform/shell/window.h"
#include "src/url_policy/url_policy.h"

namespace tolvenmark::map_assets {

Result<void> require_library_window(std::string_view label, const Result<std::string>& current_url) {
  if (label != windows::kLibraryWindow || !current_url || !url_policy::is_page(*current_url, url_policy::kLibraryPage))
    return fail(std::string(kLibraryWindowOnly));
  return {};
}

Result<void> require_library_window(shell::WebviewWindow& webview) {
  // The label is checked before the URL is asked for, so another window is refused without a
  // query.
  if (webview.label() != windows::kLibraryWindow) return fail(std::string(kLibraryWindowOnly));
  return require_library_window(webview.label(), webview.url());
}

rt::Task<Result<void>> check_library_caller(std::shared_ptr<shell::WebviewWindow> webview) {
  if (!webview) co_return fail(std::string(kLibraryWindowOnly));
  auto check = [webview] { return require_library_window(*webview); };
  auto checked = co_await rt::run_blocking(std::move(check));
  // A failed pool run gets the same text as a refused caller.
  if (!checked) co_return fail(std::string(kLibraryWindowOnly));
  co_return std::move(*checked);
}

}  // namespace tolvenmark::map_assets
