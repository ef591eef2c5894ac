/*
 * Maps a request path on the local page origin to one embedded file and its headers.
 * serve_local_page strips the query, the fragment and one trailing slash, and percent-decodes into
 * valid UTF-8. It then tries the name, name.html, name/index.html and finally index.html,
 * normalising each through page_key before asking EmbeddedPages. The content type comes from
 * sniffing the body, else from the requested name's extension; only keys ending in .html get a
 * policy header built from the given policy and the page's hashes.
 */
#include "src/local_pages/serve.h"

#include <array>
#include <optional>

#include "platform/text/utf8.h"
#include "platform/url/percent_encode.h"

namespace tolvenmark::local_pages {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A name with no dot, or with an unknown extension, is served as text/html.
std::string_view content_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  auto extension = name.substr(dot + 1);
  if (extension == "html") return "text/html";
  if (extension == "js") return "text/javascript";
  if (extension == "css") return "text/css";
  if (extension == "json") return "application/json";
  return "text/html";
}

}  // namespace

std::string page_key(std::string_view name) {
  std::string key;
  std::size_t start = 0;
  // Looping up to size() inclusive reads the component after the last separator; for "a//b\./c"
  // the parts a, empty, b, "." and c give the key "/a/b/c".
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    auto component = name.substr(start, end - start);
    if (!component.empty() && component != ".") {
      key += '/';
      key += component;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

bool sniffs_as_html(std::string_view content) {
  static constexpr std::array<std::string_view, 17> kMarkers{
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a",             "<style", "<title", "<b",     "<body",   "<br", "<p",  "<!--"};
  std::size_t start = content.find_first_not_of(" \t\n\f\r");
  if (start == std::string_view::npos) return false;
  auto rest = content.substr(start);
  for (auto marker : kMarkers) {
    // The marker must be followed by a space or '>', so "<b" does not match "<body" through its
    // first two letters, and content that ends right after a marker never matches.
    if (rest.size() <= marker.size()) continue;
    if (lower_ascii(rest.substr(0, marker.size())) != marker) continue;
    char after = rest[marker.size()];
    if (after == ' ' || after == '>') return true;
  }
  return false;
}

shell::ServedPage serve_local_page(const EmbeddedPages& pages, std::string_view policy, std::string_view path) {
  // The query and the fragment play no part.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = text::to_valid_utf8(url::percent_decode(path));
  // An empty path, such as "/" once its trailing slash is dropped, becomes index.html; otherwise
  // one leading slash is removed.
  std::string name = decoded.empty() ? "index.html" : (decoded.starts_with('/') ? decoded.substr(1) : decoded);

  std::optional<std::string> body;
  std::string served_key;
  // For "/library" the keys tried are "/library", "/library.html", "/library/index.html" and
  // "/index.html"; the loop stops at the first one that decodes.
  for (const std::string& candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
    served_key = page_key(candidate);
    body = pages.get(served_key);
    if (body) break;
  }
  shell::ServedPage page;
  if (!body) {
    // Only when index.html itself is missing or broken: a defect of the build. Answer something
    // the browser can show rather than nothing.
    page.content_type = "text/html";
    return page;
  }
  page.content_type = sniffs_as_html(*body) ? "text/html" : std::string(content_type_for(name));
  // Only HTML keys carry the header: the given policy with a script-src directive appended that
  // allows same-origin scripts and each hash from hashes().
  if (served_key.ends_with(".html")) {
    std::string header(policy);
    header += "; script-src 'self'";
    for (const auto& hash : pages.hashes(served_key)) {
      header += ' ';
      header += hash;
    }
    page.content_security_policy = std::move(header);
  }
  page.body.assign(body->begin(), body->end());
  return page;
}

}  // namespace tolvenmark::local_pages
