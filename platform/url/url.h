// WHATWG URL records: parsing with an optional base, serialisation of the whole URL and of each
// component, and origins. Security decisions compare these serialisations, so this follows the
// URL Standard exactly (the same rules the browser engine applies), not RFC 3986.
//
//   auto url = tolvenmark::url::parse("https://example.com/trainer/?q#x");
//   if (url && url->origin() == tolvenmark::url::parse("https://example.com:443/")->origin()) { ... }
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenmark::url {

enum class ParseError {
  missing_scheme,      // a relative reference without a usable base
  invalid_host,        // forbidden code points, empty host of a special URL, IDNA failure
  invalid_ipv4,
  invalid_ipv6,
  invalid_port,
  invalid_credentials, // user information with no host after it
  invalid_input,       // a component value refused by a component parser
};

std::string_view describe(ParseError error);

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

struct Host {
  HostKind kind = HostKind::empty;
  std::string serialized;  // domains lower-case ASCII, addresses canonical, IPv6 with brackets

  friend bool operator==(const Host&, const Host&) = default;
};

// An origin is a tuple (scheme, host, port) or opaque. Every opaque origin is distinct from every
// other origin, including another opaque origin computed from the same URL.
class Origin {
 public:
  static Origin opaque();
  static Origin tuple(std::string scheme, Host host, std::optional<std::uint16_t> port);

  bool is_opaque() const { return opaque_id_ != 0; }
  const std::string& scheme() const { return scheme_; }
  const Host& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }

  // "null" for an opaque origin, otherwise "scheme://host[:port]".
  std::string serialize() const;

  friend bool operator==(const Origin& a, const Origin& b);

 private:
  std::uint64_t opaque_id_ = 0;
  std::string scheme_;
  Host host_;
  std::optional<std::uint16_t> port_;
};

namespace detail {
class Parser;
}

class Url {
 public:
  // The whole serialisation and the components as the URL API spells them.
  std::string href() const;
  std::string protocol() const;  // scheme followed by ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // hostname and ":port" when a port is present
  std::string hostname() const;
  std::string port() const;      // "" when the port is the scheme's default or absent
  std::string pathname() const;
  std::string search() const;    // "?query", or "" when the query is absent or empty
  std::string hash() const;      // "#fragment", or "" when the fragment is absent or empty
  Origin origin() const;

  // The raw record.
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
  const std::optional<Host>& host_record() const { return host_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  const std::vector<std::string>& path_segments() const { return path_; }  // one item when opaque
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class detail::Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser of the URL Standard. Input need not be valid UTF-8: ill-formed sequences
// read as U+FFFD, as they would after the browser's conversion to a scalar value string.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// The local Linux path of a "file" URL whose host is empty or "localhost": the path segments
// percent-decoded and joined by "/". No path for any other URL, or when a decoded byte is NUL.
std::optional<std::filesystem::path> file_url_to_path(const Url& url);

}  // namespace tolvenmark::url
