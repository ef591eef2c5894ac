// Serving the local page origin: every request path yields one of the embedded files, HTML pages with
// the policy header (the local page policy plus script-src 'self' and the script hashes).
#pragma once

#include <string>
#include <string_view>

#include "platform/shell/local_pages.h"
#include "src/local_pages/embedded_pages.h"

namespace tolvenmark::local_pages {

shell::ServedPage serve_local_page(const EmbeddedPages& pages, std::string_view policy, std::string_view path);

// The key of a name: "/" and its components joined by "/" ("\" separates too; empty and "."
// components drop out).
std::string page_key(std::string_view name);

// True when the content starts, after white space, with one of the markers by which browsers sniff
// a resource as HTML.
bool sniffs_as_html(std::string_view content);

class PageServer final : public shell::LocalPageServer {
 public:
  PageServer(const EmbeddedPages& pages, std::string policy) : pages_(&pages), policy_(std::move(policy)) {}
  shell::ServedPage serve(std::string_view path) const override {
    return serve_local_page(*pages_, policy_, path);
  }

 private:
  const EmbeddedPages* pages_;
  std::string policy_;
};

}  // namespace tolvenmark::local_pages
