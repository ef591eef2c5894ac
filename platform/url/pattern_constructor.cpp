// The constructor-string parser: splits "https://host:port/path?query#hash" (with pattern
// syntax inside) into the components of a pattern dictionary.
#include "platform/url/pattern_internal.h"

namespace tolvenmark::url::detail {

namespace {

// Parser states in URL order. init means no ':' has been seen yet, authority only looks ahead to
// choose between username and hostname, and done ends the loop.
enum class State { init, protocol, authority, username, password, hostname, port, pathname, search,
                   hash, done };

// Only states that collect text map to a component. init, authority and done give nullopt, so
// change_state stores nothing when leaving them.
std::optional<PatternComponent> component_of(State s) {
  switch (s) {
    case State::protocol: return PatternComponent::protocol;
    case State::username: return PatternComponent::username;
    case State::password: return PatternComponent::password;
    case State::hostname: return PatternComponent::hostname;
    case State::port: return PatternComponent::port;
    case State::pathname: return PatternComponent::pathname;
    case State::search: return PatternComponent::search;
    case State::hash: return PatternComponent::hash;
    default: return std::nullopt;
  }
}

// Walks the token list once, remembering the token where the current component began; each state
// change slices the input from there to the current token into result_. Rewinding moves back to
// that token so the same text is scanned again under a new state.
class ConstructorParser {
 public:
  ConstructorParser(std::string_view input, std::vector<Token> tokens)
      : input_(input), tokens_(std::move(tokens)) {}

  PatternResult<UrlPatternInit> run() {
    while (index_ < tokens_.size()) {
      // Reset to 1 each round; rewind and change_state set it to 0 so the token now at index_ is
      // examined next round instead of being skipped.
      increment_ = 1;
      if (tokens_[index_].type == TokenType::end) {
        // No protocol ':' was found, so the whole input is a relative pattern and is rescanned
        // from the start, e.g. "/a?b" becomes pathname "/a" and search "b".
        if (state_ == State::init) {
          rewind();
          if (is_char(index_, "#")) change_state(State::hash, 1);
          else if (is_search_prefix()) change_state(State::search, 1);
          else change_state(State::pathname, 0);
          index_ += increment_;
          continue;
        }
        if (state_ == State::authority) {
          rewind_and_set(State::hostname);
          index_ += increment_;
          continue;
        }
        // Stores the open component; moving to done never triggers the default filling in
        // change_state.
        change_state(State::done, 0);
        break;
      }
      if (tokens_[index_].type == TokenType::open) {
        // Inside '{...}' no delimiter starts a new component, so a ':' or '?' within a group stays
        // in the current one.
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      if (group_depth_ > 0) {
        // The close token then reaches the state switch, where it matches nothing because is_char
        // rejects close tokens.
        if (tokens_[index_].type == TokenType::close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      switch (state_) {
        case State::init:
          // The first ':' proves a protocol exists; rescan from token 0 so the protocol text
          // starts at the beginning.
          if (is_char(index_, ":")) rewind_and_set(State::protocol);
          break;
        case State::protocol:
          if (is_char(index_, ":")) {
            // The protocol text is compiled as a pattern, and a compile error aborts the whole
            // parse.
            if (auto r = compute_special_scheme_flag(); !r) return std::unexpected(r.error());
            State next = State::pathname;
            std::size_t skip = 1;
            // "://" skips all three tokens into authority. A special scheme without slashes, e.g.
            // "https:host", still enters authority, while "mailto:x" goes to pathname with only
            // the ':' skipped, giving pathname "x".
            if (is_char(index_ + 1, "/") && is_char(index_ + 2, "/")) {
              next = State::authority;
              skip = 3;
            } else if (special_scheme_) {
              next = State::authority;
            }
            change_state(next, skip);
          }
          break;
        case State::authority:
          // '@' means user info is present, so rescan from the authority start as username; a '/',
          // '?' or '#' seen first means there is none, so rescan as hostname.
          if (is_char(index_, "@")) rewind_and_set(State::username);
          else if (is_char(index_, "/") || is_search_prefix() || is_char(index_, "#"))
            rewind_and_set(State::hostname);
          break;
        case State::username:
          if (is_char(index_, ":")) change_state(State::password, 1);
          else if (is_char(index_, "@")) change_state(State::hostname, 1);
          break;
        case State::password:
          if (is_char(index_, "@")) change_state(State::hostname, 1);
          break;
        case State::hostname:
          // Brackets are counted so the colons inside "[::1]" are not taken as the port separator.
          if (is_char(index_, "[")) ++ipv6_depth_;
          else if (is_char(index_, "]")) --ipv6_depth_;
          else if (is_char(index_, ":") && ipv6_depth_ == 0) change_state(State::port, 1);
          else if (is_char(index_, "/")) change_state(State::pathname, 0);
          else if (is_search_prefix()) change_state(State::search, 1);
          else if (is_char(index_, "#")) change_state(State::hash, 1);
          break;
        case State::port:
          if (is_char(index_, "/")) change_state(State::pathname, 0);
          else if (is_search_prefix()) change_state(State::search, 1);
          else if (is_char(index_, "#")) change_state(State::hash, 1);
          break;
        case State::pathname:
          if (is_search_prefix()) change_state(State::search, 1);
          else if (is_char(index_, "#")) change_state(State::hash, 1);
          break;
        case State::search:
          if (is_char(index_, "#")) change_state(State::hash, 1);
          break;
        case State::hash:
        case State::done:
          break;
      }
      index_ += increment_;
    }
    // A pattern that has a hostname but no port gets an empty port string rather than an absent
    // one.
    if (result_[PatternComponent::hostname] && !result_[PatternComponent::port])
      result_[PatternComponent::port] = "";
    return std::move(result_);
  }

 private:
  const Token& safe_token(std::size_t i) const {
    // Look-ahead past the end, such as index_ + 2 on "a:", yields the last token instead of
    // reading out of range.
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }

  bool is_char(std::size_t i, std::string_view value) const {
    const Token& t = safe_token(i);
    // Only character, escaped_char and invalid_char tokens count, so a name such as ":foo" or a
    // '*' wildcard never acts as a delimiter.
    if (t.value != value) return false;
    return t.type == TokenType::character || t.type == TokenType::escaped_char ||
           t.type == TokenType::invalid_char;
  }

  bool is_search_prefix() const {
    if (is_char(index_, "?")) return true;
    // A '?' of another token type is a search delimiter only when it cannot be a modifier: at the
    // start, or after anything but a name, regexp, close or asterisk. This keeps the '?' in
    // "/:id?" inside the pathname.
    if (tokens_[index_].value != "?") return false;
    if (index_ == 0) return true;
    TokenType previous = safe_token(index_ - 1).type;
    return !(previous == TokenType::name || previous == TokenType::regexp ||
             previous == TokenType::close || previous == TokenType::asterisk);
  }

  std::string make_component_string() const {
    // Slices by the tokens' byte offsets, so the raw text, escapes included, is kept; the end is
    // the current token's start, which leaves out the delimiter.
    std::size_t start = safe_token(component_start_).index;
    std::size_t end = tokens_[index_].index;
    return std::string(input_.substr(start, end - start));
  }

  PatternResult<void> compute_special_scheme_flag() {
    // The scheme counts as special when the compiled protocol pattern matches any special scheme
    // name, so a pattern such as "http{s}?" is special.
    auto protocol = compile_component(make_component_string(), canonicalize_protocol_callback(),
                                      default_options());
    if (!protocol) return std::unexpected(protocol.error());
    special_scheme_ = protocol_matches_special_scheme(*protocol);
    return {};
  }

  static EncodingCallback canonicalize_protocol_callback() {
    return [](std::string_view v) { return canonicalize_protocol(v); };
  }

  void rewind() {
    index_ = component_start_;
    // Zero so that the loop examines the start token again.
    increment_ = 0;
  }

  void rewind_and_set(State s) {
    rewind();
    state_ = s;
  }

  void change_state(State next, std::size_t skip) {
    auto has = [&](PatternComponent c) { return result_[c].has_value(); };
    auto in = [&](std::initializer_list<State> states) {
      for (State s : states)
        if (state_ == s) return true;
      return false;
    };
    // First stores the component being left, then fills the components jumped over with defaults,
    // touching only those not already set.
    if (auto c = component_of(state_)) result_[*c] = make_component_string();
    if (state_ != State::init && next != State::done) {
      if (in({State::protocol, State::authority, State::username, State::password}) &&
          (next == State::port || next == State::pathname || next == State::search ||
           next == State::hash) &&
          !has(PatternComponent::hostname))
        result_[PatternComponent::hostname] = "";
      if (in({State::protocol, State::authority, State::username, State::password, State::hostname,
              State::port}) &&
          (next == State::search || next == State::hash) && !has(PatternComponent::pathname))
        result_[PatternComponent::pathname] = special_scheme_ ? "/" : "";
      if (in({State::protocol, State::authority, State::username, State::password, State::hostname,
              State::port, State::pathname}) &&
          next == State::hash && !has(PatternComponent::search))
        result_[PatternComponent::search] = "";
    }
    // Delimiter tokens skipped here belong to neither component; increment_ 0 makes the next round
    // start on the new component's first token.
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  // A view: the caller's input must outlive the parser, which parse_constructor_string ensures by
  // running it at once.
  std::string_view input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  // Token index where the current component's text begins.
  std::size_t component_start_ = 0;
  std::size_t index_ = 0;
  std::size_t increment_ = 1;
  // Count of open '{' groups; ipv6_depth_ below counts open '[' brackets in the hostname.
  int group_depth_ = 0;
  int ipv6_depth_ = 0;
  // Set by compute_special_scheme_flag; it chooses authority after "scheme:" and gives "/" as the
  // pathname default.
  bool special_scheme_ = false;
  State state_ = State::init;
};

}  // namespace

PatternResult<UrlPatternInit> parse_constructor_string(std::string_view input) {
  // Tokenizes with the lenient policy; a tokenizer error is returned as is.
  auto tokens = tokenize(input, TokenizePolicy::lenient);
  if (!tokens) return std::unexpected(tokens.error());
  return ConstructorParser(input, std::move(*tokens)).run();
}

}  // namespace tolvenmark::url::detail
