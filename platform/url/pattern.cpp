#include "platform/url/pattern.h"

#include "platform/url/parser.h"
#include "platform/url/pattern_internal.h"
#include "platform/url/percent_encode.h"
#include "platform/url/text.h"

namespace tolvenmark::url {

namespace detail {

namespace {

using C = PatternComponent;
// Lists the eight components; process_init and create loop over it so that every component
// receives a default value.
constexpr std::array kAllComponents = {C::protocol, C::username, C::password, C::hostname,
                                       C::port,     C::pathname, C::search,   C::hash};

// The dummy URL is parsed once, on first use. The function returns it by value, so each
// canonicaliser edits its own copy and never the shared record.
Url dummy_url() {
  static const Url dummy = *parse("https://dummy.invalid/");
  return dummy;
}

// The parser runs with no base URL. On failure the error quotes the raw value. The empty string
// returned on success is only a success marker: callers read the canonical text back from `url`.
PatternResult<std::string> run_override(std::string_view value, Url& url, State state) {
  if (!Parser::run(value, nullptr, url, state))
    return pattern_error(concat("invalid URL component \"", value, "\""));
  return std::string();
}

}  // namespace

// Reads the canonical scheme by parsing "<value>://dummy.invalid/". For example, "HTTPS" comes
// back as "https". Any value that does not form a parsable URL this way is reported as an invalid
// protocol.
PatternResult<std::string> canonicalize_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  auto url = parse(concat(value, "://dummy.invalid/"));
  if (!url) return pattern_error(concat("invalid protocol \"", value, "\""));
  return url->scheme();
}

// Username and password are only percent-encoded with the userinfo set; the parser is not
// involved.
PatternResult<std::string> canonicalize_username(std::string_view value) {
  return percent_encode(value, EncodeSet::userinfo);
}

PatternResult<std::string> canonicalize_password(std::string_view value) {
  return percent_encode(value, EncodeSet::userinfo);
}

// Runs the hostname state on a copy of the dummy URL and reads back its hostname. Empty input
// returns empty without parsing.
PatternResult<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  if (auto r = run_override(value, url, State::hostname); !r) return r;
  return url.hostname();
}

// Accepts only hex digits, brackets and colons, and lowercases them. For example, "[::AB]" becomes
// "[::ab]". The form of the address itself is not checked.
PatternResult<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!is_hex_digit(c) && c != '[' && c != ']' && c != ':')
      return pattern_error(concat("invalid IPv6 hostname \"", value, "\""));
    out += ascii_lower(c);
  }
  return out;
}

// When a protocol is given, it becomes the scheme of the fresh record, so the port state can treat
// the port against that scheme's default. Without a protocol, a port such as "443" is kept as
// written.
PatternResult<std::string> canonicalize_port(std::string_view value,
                                             std::optional<std::string_view> protocol) {
  if (value.empty()) return std::string();
  Url url;  // no scheme, so no default port unless the protocol names one
  if (protocol) Parser::set_scheme(url, std::string(*protocol));
  if (auto r = run_override(value, url, State::port); !r) return r;
  return url.port();
}

// A value without a leading '/' gets "/-" prepended so the path_start state parses it as a path,
// and those two characters are erased afterwards. For example, "foo" is parsed as "/-foo" and
// returned as "foo". The dummy's own path is cleared first so its segments do not end up in the
// result.
PatternResult<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value.front() == '/';
  std::string modified = leading_slash ? std::string(value) : concat("/-", value);
  Url url = dummy_url();
  Parser::clear_path(url);
  if (auto r = run_override(modified, url, State::path_start); !r) return r;
  std::string result = url.pathname();
  if (!leading_slash) result.erase(0, 2);
  return result;
}

// A fresh record marked as having an empty opaque path lets the opaque_path state fill that single
// path string from `value`.
PatternResult<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url;
  Parser::set_opaque_path(url, "");
  if (auto r = run_override(value, url, State::opaque_path); !r) return r;
  return url.pathname();
}

// The query is set to an empty string first, so the query state has an existing query to write
// into. value_or covers a record whose query comes back absent.
PatternResult<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  Parser::set_query(url, std::string());
  if (auto r = run_override(value, url, State::query); !r) return r;
  return url.query().value_or("");
}

// Works like canonicalize_search, but on the fragment.
PatternResult<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  Parser::set_fragment(url, std::string());
  if (auto r = run_override(value, url, State::fragment); !r) return r;
  return url.fragment().value_or("");
}

namespace {

// In pattern mode component text is kept for compiling. In url mode each component is
// canonicalised as a concrete URL value.
enum class InitType { pattern, url };

// Only pattern mode passes base URL text through escape_pattern_string; url mode copies it
// unchanged.
std::string base_url_string(std::string_view input, InitType type) {
  return type == InitType::pattern ? escape_pattern_string(input) : std::string(input);
}

// A leading '/' always counts as absolute. In pattern mode "\/" and "{/" do too, so "{/}" is
// absolute. A single character other than '/' never is.
bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::url || input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// The standard's "process a URLPatternInit". For patterns, text passes through unchanged (it is
// canonicalised piece by piece when compiled); for inputs, each component is canonicalised.
PatternResult<UrlPatternInit> process_init(const UrlPatternInit& init, InitType type) {
  UrlPatternInit result;
  // In url mode every component starts as "", so absent ones match as empty strings. In pattern
  // mode they stay unset, and create later turns them into "*".
  if (type == InitType::url)
    for (C c : kAllComponents) result[c] = "";
  std::optional<Url> base;
  // True when the caller supplied any of the listed components.
  auto has = [&](std::initializer_list<C> cs) {
    for (C c : cs)
      if (init[c]) return true;
    return false;
  };
  if (init.base_url) {
    auto parsed = parse(*init.base_url);
    if (!parsed) return pattern_error(concat("invalid base URL \"", *init.base_url, "\""));
    base = std::move(*parsed);
    if (!init[C::protocol]) result[C::protocol] = base_url_string(base->scheme(), type);
    if (type != InitType::pattern && !has({C::protocol, C::hostname, C::port, C::username}))
      result[C::username] = base_url_string(base->username(), type);
    if (type != InitType::pattern &&
        !has({C::protocol, C::hostname, C::port, C::username, C::password}))
      result[C::password] = base_url_string(base->password(), type);
    if (!has({C::protocol, C::hostname})) result[C::hostname] = base_url_string(base->hostname(), type);
    if (!has({C::protocol, C::hostname, C::port})) result[C::port] = base->port();
    if (!has({C::protocol, C::hostname, C::port, C::pathname}))
      result[C::pathname] = base_url_string(base->pathname(), type);
    if (!has({C::protocol, C::hostname, C::port, C::pathname, C::search}))
      result[C::search] = base_url_string(base->query().value_or(""), type);
    if (!has({C::protocol, C::hostname, C::port, C::pathname, C::search, C::hash}))
      result[C::hash] = base_url_string(base->fragment().value_or(""), type);
  }
  // Skips components that were not supplied; pattern mode copies the text as given.
  auto canonical = [&](C c, auto&& canonicalize) -> PatternResult<void> {
    if (!init[c]) return {};
    if (type == InitType::pattern) {
      result[c] = *init[c];
      return {};
    }
    auto value = canonicalize(*init[c]);
    if (!value) return std::unexpected(value.error());
    result[c] = std::move(*value);
    return {};
  };
  // One trailing ':' is removed, so "https:" is handled as "https".
  if (init[C::protocol]) {
    std::string_view stripped = *init[C::protocol];
    if (stripped.ends_with(':')) stripped.remove_suffix(1);
    if (type == InitType::pattern) {
      result[C::protocol] = std::string(stripped);
    } else {
      auto value = canonicalize_protocol(stripped);
      if (!value) return std::unexpected(value.error());
      result[C::protocol] = std::move(*value);
    }
  }
  if (auto r = canonical(C::username, canonicalize_username); !r) return std::unexpected(r.error());
  if (auto r = canonical(C::password, canonicalize_password); !r) return std::unexpected(r.error());
  if (auto r = canonical(C::hostname, canonicalize_hostname); !r) return std::unexpected(r.error());
  // The protocol read here is the one already placed in `result`, which may have come from the
  // base URL. So an input port of "443" is judged against "https" even when only the base named
  // that scheme.
  if (auto r = canonical(C::port, [&](std::string_view v) {
        return canonicalize_port(v, result[C::protocol] ? std::optional<std::string_view>(*result[C::protocol])
                                                        : std::nullopt);
      });
      !r)
    return std::unexpected(r.error());
  // A relative pathname is joined to the base path up to and including its last '/'. For example,
  // base "/a/b" with "c" gives "/a/c". A base with an opaque path, or a pathname that is already
  // absolute, is left as it is.
  if (init[C::pathname]) {
    std::string pathname = *init[C::pathname];
    if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
      std::string base_path = base_url_string(base->pathname(), type);
      auto slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (type == InitType::pattern) {
      result[C::pathname] = std::move(pathname);
    } else {
      // An empty or special protocol selects hierarchical path canonicalisation; any other
      // protocol selects the opaque form.
      const std::string protocol = result[C::protocol].value_or("");
      auto value = (protocol.empty() || is_special_scheme(protocol))
                       ? canonicalize_pathname(pathname)
                       : canonicalize_opaque_pathname(pathname);
      if (!value) return std::unexpected(value.error());
      result[C::pathname] = std::move(*value);
    }
  }
  auto stripped_component = [&](C c, char lead, auto&& canonicalize) -> PatternResult<void> {
    if (!init[c]) return {};
    std::string_view value = *init[c];
    if (value.starts_with(lead)) value.remove_prefix(1);
    if (type == InitType::pattern) {
      result[c] = std::string(value);
      return {};
    }
    auto canonical_value = canonicalize(value);
    if (!canonical_value) return std::unexpected(canonical_value.error());
    result[c] = std::move(*canonical_value);
    return {};
  };
  if (auto r = stripped_component(C::search, '?', canonicalize_search); !r)
    return std::unexpected(r.error());
  if (auto r = stripped_component(C::hash, '#', canonicalize_hash); !r)
    return std::unexpected(r.error());
  return result;
}

// A hostname that starts with '[', "{[" or "\[" is compiled with the IPv6 encoder instead of the
// hostname parser.
bool is_ipv6_pattern(std::string_view hostname) {
  return hostname.starts_with("[") || hostname.starts_with("{[") || hostname.starts_with("\\[");
}

}  // namespace

}  // namespace detail

UrlPattern::UrlPattern() = default;
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
UrlPattern::UrlPattern(const UrlPattern&) = default;
UrlPattern& UrlPattern::operator=(const UrlPattern&) = default;
UrlPattern::~UrlPattern() = default;

// A pattern with no protocol is refused unless a base URL is given. The base is passed on for
// process_init to resolve against.
PatternResult<UrlPattern> UrlPattern::create(std::string_view input,
                                             std::optional<std::string_view> base_url,
                                             UrlPatternOptions options) {
  auto init = detail::parse_constructor_string(input);
  if (!init) return std::unexpected(init.error());
  if (!base_url && !(*init)[PatternComponent::protocol])
    return detail::pattern_error("a relative pattern needs a base URL");
  if (base_url) init->base_url = std::string(*base_url);
  return create(*init, options);
}

PatternResult<UrlPattern> UrlPattern::create(const UrlPatternInit& init, UrlPatternOptions options) {
  using C = PatternComponent;
  using namespace detail;
  auto processed = process_init(init, InitType::pattern);
  if (!processed) return std::unexpected(processed.error());
  UrlPatternInit& p = *processed;
  // Any component still unset after processing becomes the "*" wildcard.
  for (C c : kAllComponents)
    if (!p[c]) p[c] = std::string(1, '*');
  // A literal default port is cleared when the protocol text is a special scheme with a default
  // port. For example, protocol "https" with port "443" leaves the port "".
  if (is_special_scheme(*p[C::protocol]) && default_port(*p[C::protocol]) &&
      *p[C::port] == std::to_string(*default_port(*p[C::protocol])))
    p[C::port] = "";

  UrlPattern pattern;
  // Compiled components are held as shared pointers to const, so the defaulted copy operations
  // share them between copies instead of recompiling.
  auto compile = [&](C c, EncodingCallback encode, const ComponentOptions& o) -> PatternResult<void> {
    auto compiled = compile_component(*p[c], encode, o);
    if (!compiled) return std::unexpected(compiled.error());
    pattern.components_[static_cast<std::size_t>(c)] =
        std::make_shared<const CompiledComponent>(std::move(*compiled));
    return {};
  };
  // Only pathname, search and hash honour ignore_case. Protocol, username, password, port and
  // hostname are compiled with their fixed options.
  ComponentOptions with_case = default_options();
  with_case.ignore_case = options.ignore_case;
  ComponentOptions path_options = pathname_options();
  path_options.ignore_case = options.ignore_case;

  if (auto r = compile(C::protocol, canonicalize_protocol, default_options()); !r)
    return std::unexpected(r.error());
  if (auto r = compile(C::username, canonicalize_username, default_options()); !r)
    return std::unexpected(r.error());
  if (auto r = compile(C::password, canonicalize_password, default_options()); !r)
    return std::unexpected(r.error());
  EncodingCallback host_encode = is_ipv6_pattern(*p[C::hostname])
                                     ? EncodingCallback(canonicalize_ipv6_hostname)
                                     : EncodingCallback(canonicalize_hostname);
  if (auto r = compile(C::hostname, host_encode, hostname_options()); !r)
    return std::unexpected(r.error());
  // Pattern text is canonicalised without the protocol: "80" stays "80" even for "http".
  EncodingCallback port_encode = [](std::string_view v) { return canonicalize_port(v, std::nullopt); };
  if (auto r = compile(C::port, port_encode, default_options()); !r) return std::unexpected(r.error());
  // This reads the compiled protocol, so protocol must already have been compiled at this point.
  const bool special = protocol_matches_special_scheme(
      *pattern.components_[static_cast<std::size_t>(C::protocol)]);
  if (auto r = special ? compile(C::pathname, canonicalize_pathname, path_options)
                       : compile(C::pathname, canonicalize_opaque_pathname, with_case);
      !r)
    return std::unexpected(r.error());
  if (auto r = compile(C::search, canonicalize_search, with_case); !r) return std::unexpected(r.error());
  if (auto r = compile(C::hash, canonicalize_hash, with_case); !r) return std::unexpected(r.error());
  return pattern;
}

// Each component is matched in order, and the first one that fails makes the whole match nullopt.
// Group values are paired with the component's names by index. Every slot in components_ is
// assumed to be filled, which create ensures before it returns.
std::optional<UrlPatternMatch> UrlPattern::match_components(
    const std::array<std::string, kPatternComponentCount>& values) const {
  UrlPatternMatch result;
  for (std::size_t i = 0; i < kPatternComponentCount; ++i) {
    const auto& component = *components_[i];
    auto groups = component.match(values[i]);
    if (!groups) return std::nullopt;
    result.components[i].input = values[i];
    for (std::size_t g = 0; g < component.names.size(); ++g)
      result.components[i].groups[component.names[g]] = std::move((*groups)[g]);
  }
  return result;
}

// The hostname is matched against the host record's serialized form, or "" when there is no host.
// The port is compared only when the URL has a port number. Matching stops at the first component
// that fails.
bool UrlPattern::test(const Url& url) const {
  using C = PatternComponent;
  auto matches = [&](C c, std::string_view value) {
    return components_[static_cast<std::size_t>(c)]->matches(value);
  };
  if (!matches(C::protocol, url.scheme()) || !matches(C::username, url.username()) ||
      !matches(C::password, url.password()))
    return false;
  const auto& host = url.host_record();
  if (!matches(C::hostname, host ? std::string_view(host->serialized) : std::string_view()))
    return false;
  if (!matches(C::port, url.port_number() ? url.port() : std::string())) return false;
  const std::string pathname = url.pathname();
  if (!matches(C::pathname, pathname)) return false;
  return matches(C::search, url.query() ? std::string_view(*url.query()) : std::string_view()) &&
         matches(C::hash, url.fragment() ? std::string_view(*url.fragment()) : std::string_view());
}

// An absent query or fragment is matched as an empty string.
std::optional<UrlPatternMatch> UrlPattern::exec(const Url& url) const {
  return match_components({url.scheme(), url.username(), url.password(), url.hostname(), url.port(),
                           url.pathname(), url.query().value_or(""), url.fragment().value_or("")});
}

std::optional<UrlPatternMatch> UrlPattern::exec(const UrlPatternInit& input) const {
  // Input that fails processing matches nothing. Components the input left out were set to "" by
  // url-mode processing.
  auto processed = detail::process_init(input, detail::InitType::url);
  if (!processed) return std::nullopt;
  std::array<std::string, kPatternComponentCount> values;
  for (std::size_t i = 0; i < kPatternComponentCount; ++i)
    values[i] = processed->components[i].value_or("");
  return match_components(values);
}

// Returns the text the component was compiled from; the reference stays valid as long as this
// pattern does.
const std::string& UrlPattern::pattern_text(PatternComponent c) const {
  return components_[static_cast<std::size_t>(c)]->pattern_string;
}

// True if any one of the eight components was compiled with regexp groups.
bool UrlPattern::has_regexp_groups() const {
  for (const auto& c : components_)
    if (c->has_regexp_groups) return true;
  return false;
}

PatternResult<RemoteUrlPattern> parse_remote_url_pattern(std::string_view text) {
  using C = PatternComponent;
  auto init = detail::parse_constructor_string(text);
  if (!init) return std::unexpected(init.error());
  if (!(*init)[C::protocol]) return detail::pattern_error("a remote URL pattern needs a protocol");
  auto& search = (*init)[C::search];
  if (!search || search->empty()) search = std::string(1, '*');
  auto& hash = (*init)[C::hash];
  if (!hash || hash->empty()) hash = std::string(1, '*');
  auto& pathname = (*init)[C::pathname];
  if (!pathname || pathname->empty() || *pathname == "/") pathname = std::string(1, '*');
  auto pattern = UrlPattern::create(*init);
  if (!pattern) return std::unexpected(pattern.error());
  return RemoteUrlPattern{std::move(*pattern), std::string(text)};
}

}  // namespace tolvenmark::url
