/*
 * Parses URL text into a Url, optionally against a base. Parser::run preprocesses the input, then
 * walks it one position at a time through State values, writing the scheme, credentials, host,
 * port, path segments, query and fragment into url; base supplies whatever a relative input leaves
 * out. With state_override, the walk starts in that state on an existing url without stripping,
 * and returns at the points where that single component is done. States hand a character on by
 * moving p back one, and take runs of input at once by moving p to just before the next delimiter;
 * the loop's ++p then continues from there.
 */
#include "platform/url/parser.h"

#include <string>

#include "platform/url/host.h"
#include "platform/url/percent_encode.h"
#include "platform/url/text.h"

namespace tolvenmark::url::detail {

namespace {

constexpr int kEof = -1;

// Both "C:" and "C|" count here; the normalized form accepts only ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// A drive letter at the start counts only when it is the whole rest or is followed by '/', '\',
// '?' or '#'. So "c:/x" starts with one and "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Percent-encoded dots count as dots, without regard to case, so "%2E" is a single dot and ".%2e"
// a double dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Leading and trailing C0 controls and spaces go (only for a whole URL); tabs and newlines go
// everywhere; ill-formed UTF-8 becomes U+FFFD. Copies only when something has to change.
std::string_view preprocess(std::string_view input, bool strip, std::string& storage) {
  if (strip) {
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  }
  bool ascii = true, has_tab_or_newline = false;
  for (char c : input) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    has_tab_or_newline = has_tab_or_newline || c == '\t' || c == '\n' || c == '\r';
  }
  // The common case returns a view of the caller's input with no copy. Otherwise the view points
  // into storage, which run keeps alive for its whole loop.
  if (ascii && !has_tab_or_newline) return input;
  storage.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') storage += c;
  if (!ascii && !is_valid_utf8(storage)) storage = to_valid_utf8(storage);
  return storage;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  if (in_encode_set(static_cast<unsigned char>(c), set)) percent_encode_append(out, std::string_view(&c, 1), set);
  else out += c;
}

}  // namespace

std::expected<void, ParseError> Parser::run(std::string_view raw_input, const Url* base, Url& url,
                                            std::optional<State> state_override) {
  std::string storage;
  const std::string_view input = preprocess(raw_input, !state_override.has_value(), storage);
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  State state = state_override.value_or(State::scheme_start);
  std::string buffer;
  // at_sign_seen lets a later '@' stay in the credentials as "%40". inside_brackets stops an IPv6
  // literal's colons from being read as the port separator. password_token_seen sends userinfo
  // after the first ':' to the password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  auto fail = [](ParseError e) { return std::unexpected(e); };
  // remaining(p) is the input after position p, and from(p) starts at p itself. Both give an empty
  // view past the end, where p may rest when it stands on kEof.
  auto remaining = [&](std::ptrdiff_t p) {
    return p + 1 <= n ? std::string_view(input).substr(static_cast<std::size_t>(p + 1))
                      : std::string_view();
  };
  auto from = [&](std::ptrdiff_t p) {
    return p <= n ? std::string_view(input).substr(static_cast<std::size_t>(p)) : std::string_view();
  };
  // The scheme changes only in the scheme and relative states; the flag follows it there.
  bool is_special_url = is_special_scheme(url.scheme_);
  auto special = [&] { return is_special_url; };
  // A file URL whose only segment is a normalized drive letter keeps it, so ".." cannot climb
  // above "C:".
  auto shorten_path = [&] {
    if (url.scheme_ == "file" && url.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url.path_[0]))
      return;
    if (!url.path_.empty()) url.path_.pop_back();
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    // kEof is fed at position n so that each state can finish its buffer. The check at the loop's
    // end decides whether the walk goes on.
    const int c = p < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : kEof;
    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else if (!state_override) {
          state = State::no_scheme;
          // Moving p back one, together with the loop's ++p, makes the next state read the same
          // character again.
          --p;
        } else {
          return fail(ParseError::invalid_input);
        }
        break;

      case State::scheme:
        if (c != kEof && (is_ascii_alphanumeric(static_cast<char>(c)) || c == '+' || c == '-' ||
                          c == '.')) {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          if (state_override) {
            // With an override, the URL is left untouched and success is returned when: the change
            // crosses between special and non-special schemes, or it sets file on a URL with
            // credentials or a port, or the URL is a file URL with an empty host.
            if (special() != is_special_scheme(buffer)) return {};
            if ((url.includes_credentials() || url.port_) && buffer == "file") return {};
            if (url.scheme_ == "file" && url.host_ && url.host_->kind == HostKind::empty) return {};
          }
          url.scheme_ = std::move(buffer);
          buffer.clear();
          is_special_url = is_special_scheme(url.scheme_);
          if (state_override) {
            if (url.port_ && url.port_ == default_port(url.scheme_)) url.port_.reset();
            return {};
          }
          if (url.scheme_ == "file") {
            state = State::file;
          } else if (special() && base && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (remaining(p).starts_with('/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = State::opaque_path;
          }
        } else if (!state_override) {
          buffer.clear();
          state = State::no_scheme;
          // Without a valid scheme ending in ':', the parse restarts as a schemeless input; p = -1
          // becomes 0 after the loop's increment.
          p = -1;
        } else {
          return fail(ParseError::invalid_input);
        }
        break;

      case State::no_scheme:
        // A base with an opaque path can only take a fragment-only reference. For example, "#x"
        // against "mailto:a" keeps path "a" and the base's query, and sets the fragment to "x".
        if (!base || (base->opaque_path_ && c != '#')) return fail(ParseError::missing_scheme);
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          is_special_url = is_special_scheme(url.scheme_);
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (base->scheme_ != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining(p).starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme_ = base->scheme_;
        is_special_url = is_special_scheme(url.scheme_);
        if (c == '/' || (special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        // For special URLs a backslash counts as a slash. A second slash starts a new authority;
        // otherwise only the base's credentials, host and port carry over.
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        // Missing slashes are tolerated, so "http:h" still reaches the authority. When fewer than
        // two slashes follow, the current character is read again there.
        if (c == '/' && remaining(p).starts_with('/')) ++p;
        else --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Each '@' ends a userinfo chunk, and an earlier '@' is kept as "%40". For "a:b@c@host",
          // the username is "a" and the password "b%40c".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (buffer[i] == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            std::string& target = password_token_seen ? url.password_ : url.username_;
            percent_encode_append(target, std::string_view(buffer).substr(i, 1), EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(ParseError::invalid_credentials);
          // At a delimiter, p is rewound to the start of buffer so the host state reads it again.
          // After an '@', buffer holds only the text after the last '@'. "user@" with no host
          // after it fails.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          // The run up to the next '@' or delimiter is taken at once, and p moves to its last
          // character.
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char d = input[static_cast<std::size_t>(end)];
            if (d == '@' || d == '/' || d == '?' || d == '#' || (special() && d == '\\')) break;
            ++end;
          }
          buffer.append(input.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)));
          p = end - 1;
        }
        break;

      case State::host:
      case State::hostname:
        // For file URLs, a host override is handled by file_host, which applies the localhost and
        // empty-host rules.
        if (state_override && url.scheme_ == "file") {
          --p;
          state = State::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(ParseError::invalid_host);
          // An override that sets only the hostname cannot introduce a port.
          if (state_override == State::hostname) return fail(ParseError::invalid_input);
          auto host = parse_host(buffer, !special());
          if (!host) return fail(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return fail(ParseError::invalid_host);
          if (state_override && buffer.empty() && (url.includes_credentials() || url.port_))
            return fail(ParseError::invalid_input);
          auto host = parse_host(buffer, !special());
          if (!host) return fail(host.error());
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::path_start;
          if (state_override) return {};
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          // The scan also stops at '[' and ']', so each bracket passes through the branch above
          // and updates inside_brackets.
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char d = input[static_cast<std::size_t>(end)];
            if (d == ':' || d == '[' || d == ']' || d == '/' || d == '?' || d == '#' ||
                (special() && d == '\\'))
              break;
            ++end;
          }
          buffer.append(input.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)));
          p = end - 1;
        }
        break;

      case State::port:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') ||
                   state_override) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit keeps the value in range: "65536" fails, while "0080" is
              // port 80.
              if (port > 65535) return fail(ParseError::invalid_port);
            }
            auto value = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme_) == value) url.port_.reset();
            else url.port_ = value;
            buffer.clear();
            if (state_override) return {};
          }
          // An override that supplies no digits fails. Without an override, an empty port leaves
          // url.port_ unchanged.
          if (state_override) return fail(ParseError::invalid_port);
          state = State::path_start;
          --p;
        } else {
          return fail(ParseError::invalid_port);
        }
        break;

      case State::file:
        url.scheme_ = "file";
        is_special_url = true;
        url.host_ = Host{};
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // Against a file base, a reference that starts with a drive letter discards the base's
            // path entirely; any other reference drops only the last segment.
            if (!starts_with_windows_drive_letter(from(p))) shorten_path();
            else url.path_.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(from(p)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0]))
              url.path_.push_back(base->path_[0]);
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!state_override && is_windows_drive_letter(buffer)) {
            state = State::path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host_ = Host{};
            if (state_override) return {};
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return fail(host.error());
            // "localhost" as a file host becomes the empty host.
            if (host->serialized == "localhost") host = Host{};
            url.host_ = std::move(*host);
            if (state_override) return {};
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          // A special URL consumes one leading slash or backslash here; any other character is
          // read again by the path state.
          if (c != '/' && c != '\\') --p;
        } else if (!state_override && c == '?') {
          url.query_ = std::string();
          state = State::query;
        } else if (!state_override && c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        } else if (state_override && !url.host_) {
          // An override at the end of input, on a URL without a host, leaves one empty path
          // segment.
          url.path_.emplace_back();
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || (!state_override && (c == '?' || c == '#'))) {
          // ".." removes the last segment. At the end of a path it also adds an empty segment, so
          // "/a/b/.." gives "/a/". A "." followed by a slash adds nothing, and a "." at the end
          // adds an empty segment.
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
              // A drive letter as a file URL's first segment is normalized, so "C|" becomes "C:".
              buffer[1] = ':';
            }
            url.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          // Take the whole run up to the next delimiter at once.
          std::ptrdiff_t end = p + 1;
          while (end < n) {
            char d = input[static_cast<std::size_t>(end)];
            if (d == '/' || (special() && d == '\\') || (!state_override && (d == '?' || d == '#')))
              break;
            ++end;
          }
          percent_encode_append(buffer, input.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(end - p)),
                                EncodeSet::path);
          p = end - 1;
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query_ = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::fragment;
        } else if (c == ' ') {
          auto rest = remaining(p);
          // A space directly before '?' or '#' is written as "%20"; any other space stays literal.
          if (rest.starts_with('?') || rest.starts_with('#')) url.path_[0] += "%20";
          else url.path_[0] += ' ';
        } else if (c != kEof) {
          append_encoded(url.path_[0], static_cast<char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if ((!state_override && c == '#') || c == kEof) {
          if (!url.query_) url.query_ = std::string();
          // The query is collected raw and encoded once, when '#' or the end arrives. Special
          // schemes use the special_query set.
          percent_encode_append(*url.query_, buffer,
                                special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::fragment;
          }
        } else {
          // With an override there is no fragment, so a '#' belongs to the query.
          std::size_t end = state_override ? input.size() : input.find('#', static_cast<std::size_t>(p));
          if (end == std::string_view::npos) end = input.size();
          buffer.append(input.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)));
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::fragment:
        if (c != kEof) {
          if (!url.fragment_) url.fragment_ = std::string();
          // The rest of the input is encoded in one step. p moves to n - 1 so that the next pass
          // reads kEof.
          percent_encode_append(*url.fragment_, input.substr(static_cast<std::size_t>(p)),
                                EncodeSet::fragment);
          p = n - 1;
        }
        break;
    }
    // A state that rewinds on kEof leaves p at n - 1, so the next state sees the end as well. The
    // loop stops only once a state has consumed it.
    if (p >= n) break;  // the pointer rests on the end of input
  }
  return {};
}

}  // namespace tolvenmark::url::detail
