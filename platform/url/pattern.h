// URL Pattern matching (the URL Pattern Standard): a pattern such as "https://example.com/*" is
// split into its eight components, each compiled from fixed text, named groups (":id") and the
// "*" wildcard, and matched against a parsed URL component by component.
//
//   auto site = tolvenmark::url::parse_remote_url_pattern("https://example.com/*");
//   bool ok = site && url && site->pattern.test(*url);
//
// Custom regular-expression groups ("(\\d+)") are not supported and are refused with
// PatternError::Kind::unsupported.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/pattern_init.h"
#include "platform/url/url.h"

namespace tolvenmark::url {

struct UrlPatternOptions {
  bool ignore_case = false;
};

struct ComponentMatch {
  std::string input;
  std::map<std::string, std::optional<std::string>> groups;  // nullopt: the group did not take part
};

struct UrlPatternMatch {
  std::array<ComponentMatch, kPatternComponentCount> components;
  const ComponentMatch& operator[](PatternComponent c) const {
    return components[static_cast<std::size_t>(c)];
  }
};

namespace detail {
struct CompiledComponent;
}

class UrlPattern {
 public:
  static PatternResult<UrlPattern> create(std::string_view input,
                                          std::optional<std::string_view> base_url = std::nullopt,
                                          UrlPatternOptions options = {});
  static PatternResult<UrlPattern> create(const UrlPatternInit& init, UrlPatternOptions options = {});

  bool test(const Url& url) const;
  std::optional<UrlPatternMatch> exec(const Url& url) const;
  // Matching a dictionary input; an input the URL rules refuse matches nothing.
  std::optional<UrlPatternMatch> exec(const UrlPatternInit& input) const;

  // The normalised pattern text of one component.
  const std::string& pattern_text(PatternComponent c) const;
  bool has_regexp_groups() const;

  UrlPattern(UrlPattern&&) noexcept;
  UrlPattern& operator=(UrlPattern&&) noexcept;
  UrlPattern(const UrlPattern&);
  UrlPattern& operator=(const UrlPattern&);
  ~UrlPattern();

 private:
  UrlPattern();
  std::optional<UrlPatternMatch> match_components(
      const std::array<std::string, kPatternComponentCount>& values) const;

  std::array<std::shared_ptr<const detail::CompiledComponent>, kPatternComponentCount> components_;
};

// A pattern for remote pages, compiled with its source text kept beside it.
struct RemoteUrlPattern {
  UrlPattern pattern;
  std::string source;
};

// Reads `text` as a constructor string, then lets an absent or empty search and hash, and an
// absent, empty or "/" pathname, match anything; compiled case-sensitively.
PatternResult<RemoteUrlPattern> parse_remote_url_pattern(std::string_view text);

}  // namespace tolvenmark::url
