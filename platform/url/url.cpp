/*
 * Builds the URL API's views of a parsed URL record: the full href, each component string and its
 * origin, plus the entry point that runs the parser into a fresh record. Opaque origins draw
 * unique ids from a process-wide counter so that equality can tell them apart. File URLs become
 * local paths by percent-decoding their segments.
 */
#include "platform/url/url.h"

#include <atomic>

#include "platform/url/parser.h"
#include "platform/url/percent_encode.h"
#include "platform/url/text.h"

namespace tolvenmark::url {

std::string_view describe(ParseError error) {
  switch (error) {
    case ParseError::missing_scheme: return "relative URL without a base";
    case ParseError::invalid_host: return "invalid host";
    case ParseError::invalid_ipv4: return "invalid IPv4 address";
    case ParseError::invalid_ipv6: return "invalid IPv6 address";
    case ParseError::invalid_port: return "invalid port";
    case ParseError::invalid_credentials: return "credentials without a host";
    case ParseError::invalid_input: return "invalid component value";
  }
  // Reached only for a value outside the enumerators, since the switch has no default.
  return "invalid URL";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

Origin Origin::opaque() {
  // The counter starts at 1 because id 0 marks a tuple origin in is_opaque. Relaxed ordering is
  // enough, since only the uniqueness of each fetched value matters.
  static std::atomic<std::uint64_t> next{1};
  Origin origin;
  origin.opaque_id_ = next.fetch_add(1, std::memory_order_relaxed);
  return origin;
}

Origin Origin::tuple(std::string scheme, Host host, std::optional<std::uint16_t> port) {
  Origin origin;
  origin.scheme_ = std::move(scheme);
  origin.host_ = std::move(host);
  origin.port_ = port;
  return origin;
}

std::string Origin::serialize() const {
  if (is_opaque()) return "null";
  std::string out = concat(scheme_, "://", host_.serialized);
  if (port_) out += concat(":", std::to_string(*port_));
  return out;
}

bool operator==(const Origin& a, const Origin& b) {
  // A tuple origin carries id 0, so it never equals an opaque one, and two opaque origins are
  // equal only when one is a copy of the other.
  if (a.is_opaque() || b.is_opaque()) return a.opaque_id_ == b.opaque_id_;
  return a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::href() const {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) out += concat(":", password_);
      out += '@';
    }
    out += host_->serialized;
    if (port_) out += concat(":", std::to_string(*port_));
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";  // keeps "//" at the start of the path from reading as an authority
  }
  out += pathname();
  // Unlike search(), this writes a bare '?' for a query that is present but empty, so href keeps
  // that distinction.
  if (query_) out += concat("?", *query_);
  if (fragment_) out += concat("#", *fragment_);
  return out;
}

std::string Url::protocol() const { return concat(scheme_, ":"); }

std::string Url::hostname() const { return host_ ? host_->serialized : std::string(); }

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return host_->serialized;
  return concat(host_->serialized, ":", std::to_string(*port_));
}

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  return query_ && !query_->empty() ? concat("?", *query_) : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? concat("#", *fragment_) : std::string();
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL takes the origin of the URL in its path when that URL is http or https. Every
    // other case, including a failed parse, gets a fresh opaque origin, so two calls never compare
    // equal.
    auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin::opaque();
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss")
    return Origin::tuple(scheme_, host_.value_or(Host{}), port_);
  return Origin::opaque();
}

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  Url url;
  auto result = detail::Parser::run(input, base, url, std::nullopt);
  if (!result) return std::unexpected(result.error());
  return url;
}

std::optional<std::filesystem::path> file_url_to_path(const Url& url) {
  if (url.scheme() != "file" || url.has_opaque_path()) return std::nullopt;
  const auto& host = url.host_record();
  // Any host other than an empty one or "localhost" yields no local path.
  if (host && host->kind != HostKind::empty && host->serialized != "localhost") return std::nullopt;
  std::string path;
  for (const auto& segment : url.path_segments()) {
    path += '/';
    path += percent_decode(segment);
  }
  if (path.empty()) path.assign(1, '/');
  // A NUL would silently cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace tolvenmark::url
