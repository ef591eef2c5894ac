// The basic URL parser's state machine, exposed inside platform/url so that the URL Pattern
// compiler can canonicalise single components with a state override, as the standard does.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "platform/url/url.h"

namespace tolvenmark::url::detail {

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
  hostname, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

class Parser {
 public:
  // Runs the parser over `input` into `url`. Without an override `url` must be a fresh record;
  // with one, the component it names is rewritten in place.
  static std::expected<void, ParseError> run(std::string_view input, const Url* base, Url& url,
                                             std::optional<State> state_override);

  // Record edits the component canonicalisers need besides the state machine.
  static void set_scheme(Url& url, std::string scheme) { url.scheme_ = std::move(scheme); }
  static void set_opaque_path(Url& url, std::string value) {
    url.opaque_path_ = true;
    url.path_.assign(1, std::move(value));
  }
  static void clear_path(Url& url) { url.path_.clear(); }
  static void set_query(Url& url, std::optional<std::string> q) { url.query_ = std::move(q); }
  static void set_fragment(Url& url, std::optional<std::string> f) { url.fragment_ = std::move(f); }
};

}  // namespace tolvenmark::url::detail
