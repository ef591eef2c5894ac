// Pattern strings to part lists, part lists back to normalised pattern strings, and the matcher
// each component compiles to. The matcher has the shape of the standard's generated regular
// expression (same groups, greediness and laziness), so captures come out the same.
#include <algorithm>

#include "platform/url/pattern_internal.h"
#include "platform/url/text.h"

namespace tolvenmark::url::detail {

namespace {

// Used as a marker: add_part compares group text against it to classify full wildcards, and
// generate_pattern_string writes it back as "(.*)" when a bare '*' would be misread.
constexpr std::string_view kFullWildcardRegexp = ".*";

// Puts a backslash before each regular-expression metacharacter. Here it only builds the segment
// wildcard text, e.g. delimiter "/" gives "[^\/]+?".
std::string escape_regexp_string(std::string_view input) {
  std::string out;
  for (char c : input) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// With delimiter "." this yields "[^\.]+?". add_part compares a regexp token's text with this
// exact string, so an explicit group with that text is classed as a segment wildcard, just like a
// bare name.
std::string segment_wildcard_regexp(const ComponentOptions& options) {
  return concat("[^", escape_regexp_string(options.delimiter), "]+?");
}

// ASCII letters, '$' and '_' are allowed anywhere in a name; digits are allowed only after the
// first character.
bool is_name_code_point(char c, bool first) {
  if (is_ascii_alpha(c) || c == '$' || c == '_') return true;
  return !first && is_ascii_digit(c);
}

std::string_view modifier_text(Modifier m) {
  switch (m) {
    case Modifier::optional: return "?";
    case Modifier::zero_or_more: return "*";
    case Modifier::one_or_more: return "+";
    case Modifier::none: return "";
  }
  return "";
}

// Consumes tokens left to right. Plain text collects in pending_ and becomes one encoded
// fixed_text part just before the next group or the end; each group becomes a single part with
// prefix, name, value, suffix and modifier.
class PartParser {
 public:
  PartParser(std::vector<Token> tokens, const ComponentOptions& options, const EncodingCallback& encode)
      : tokens_(std::move(tokens)), options_(options), encode_(encode),
        segment_wildcard_(segment_wildcard_regexp(options)) {}

  PatternResult<std::vector<Part>> run() {
    while (index_ < tokens_.size()) {
      // A character directly before a name or regexp becomes the candidate prefix. It is kept only
      // when it equals the options prefix: with pathname options "/:id" gets prefix "/", while
      // "-:id" moves "-" into the pending text.
      const Token* char_token = consume(TokenType::character);
      const Token* name_token = consume(TokenType::name);
      const Token* regexp_token = consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_token) {
        std::string prefix = char_token ? char_token->value : "";
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        // Flushing first keeps the preceding fixed text ahead of this part in parts_.
        if (auto r = flush_pending(); !r) return std::unexpected(r.error());
        const Token* modifier = consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_token, "", modifier); !r)
          return std::unexpected(r.error());
        continue;
      }
      // A character or escaped character not followed by a group is plain text.
      const Token* fixed = char_token ? char_token : consume(TokenType::escaped_char);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      // A brace group holds optional text, an optional name or regexp, then optional text, and
      // must end in a close token or the parse fails.
      if (consume(TokenType::open)) {
        std::string prefix = consume_text();
        const Token* inner_name = consume(TokenType::name);
        const Token* inner_regexp = consume_regexp_or_wildcard(inner_name);
        std::string suffix = consume_text();
        if (!consume(TokenType::close)) return pattern_error("expected '}'");
        const Token* modifier = consume_modifier();
        if (auto r = add_part(prefix, inner_name, inner_regexp, suffix, modifier); !r)
          return std::unexpected(r.error());
        continue;
      }
      // Any other token must be the end token; a stray modifier, for instance, is an error.
      if (auto r = flush_pending(); !r) return std::unexpected(r.error());
      if (!consume(TokenType::end)) return pattern_error("unexpected character in pattern");
    }
    return std::move(parts_);
  }

 private:
  // Advances only on a type match; the returned pointers stay valid because tokens_ is never
  // modified.
  const Token* consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* consume_modifier() {
    if (const Token* t = consume(TokenType::other_modifier)) return t;
    return consume(TokenType::asterisk);
  }
  const Token* consume_regexp_or_wildcard(const Token* name_token) {
    const Token* t = consume(TokenType::regexp);
    // An asterisk is a wildcard only when no name precedes it, so in ":name*" the '*' is later
    // read as the modifier.
    if (!name_token && !t) t = consume(TokenType::asterisk);
    return t;
  }
  std::string consume_text() {
    std::string out;
    while (true) {
      const Token* t = consume(TokenType::character);
      if (!t) t = consume(TokenType::escaped_char);
      if (!t) return out;
      out += t->value;
    }
  }

  PatternResult<void> flush_pending() {
    if (pending_.empty()) return {};
    auto encoded = encode_(pending_);
    if (!encoded) return std::unexpected(encoded.error());
    pending_.clear();
    parts_.push_back({PartType::fixed_text, std::move(*encoded), Modifier::none, "", "", ""});
    return {};
  }

  PatternResult<void> add_part(const std::string& prefix, const Token* name_token,
                               const Token* regexp_token, const std::string& suffix,
                               const Token* modifier_token) {
    Modifier modifier = Modifier::none;
    if (modifier_token) {
      // "?" maps to optional and "*" to zero_or_more; any other modifier token maps to
      // one_or_more.
      modifier = modifier_token->value == "?"   ? Modifier::optional
                 : modifier_token->value == "*" ? Modifier::zero_or_more
                                                : Modifier::one_or_more;
    }
    // A group with no name, regexp or modifier, e.g. "{abc}", simply joins the pending text.
    if (!name_token && !regexp_token && modifier == Modifier::none) {
      pending_ += prefix;
      return {};
    }
    if (auto r = flush_pending(); !r) return r;
    // Text-only groups with a modifier, e.g. "{abc}?", become a fixed_text part carrying that
    // modifier; an empty "{}?" adds nothing.
    if (!name_token && !regexp_token) {
      if (prefix.empty()) return {};
      auto encoded = encode_(prefix);
      if (!encoded) return std::unexpected(encoded.error());
      parts_.push_back({PartType::fixed_text, std::move(*encoded), modifier, "", "", ""});
      return {};
    }
    std::string regexp;
    // No regexp token means a segment wildcard and an asterisk means a full wildcard. A value
    // equal to either canonical text is reclassified and cleared, so only other regexps stay type
    // regexp.
    if (!regexp_token) regexp = segment_wildcard_;
    else if (regexp_token->type == TokenType::asterisk) regexp = kFullWildcardRegexp;
    else regexp = regexp_token->value;
    PartType type = PartType::regexp;
    if (regexp == segment_wildcard_) {
      type = PartType::segment_wildcard;
      regexp.clear();
    } else if (regexp == kFullWildcardRegexp) {
      type = PartType::full_wildcard;
      regexp.clear();
    }
    std::string name;
    if (name_token) name = name_token->value;
    else name = std::to_string(next_numeric_name_++);
    // Names are compared against every earlier group part, so a repeated name fails whether both
    // occurrences are explicit or numeric.
    for (const auto& part : parts_)
      if (part.type != PartType::fixed_text && part.name == name)
        return pattern_error(concat("duplicate group name ", name));
    // Prefix and suffix are encoded separately from the pending text, each through the same
    // callback.
    auto encoded_prefix = encode_(prefix);
    if (!encoded_prefix) return std::unexpected(encoded_prefix.error());
    auto encoded_suffix = encode_(suffix);
    if (!encoded_suffix) return std::unexpected(encoded_suffix.error());
    parts_.push_back({type, std::move(regexp), modifier, std::move(name), std::move(*encoded_prefix),
                      std::move(*encoded_suffix)});
    return {};
  }

  std::vector<Token> tokens_;
  // options_ and encode_ are references, so the parser must not outlive the caller's objects;
  // parse_pattern_string runs it at once.
  const ComponentOptions& options_;
  const EncodingCallback& encode_;
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_;
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
};

// ---- matcher construction ----

MatchNode literal(std::string text) {
  // A node matching exactly this text, once.
  MatchNode n;
  n.kind = MatchNode::Kind::literal;
  n.text = std::move(text);
  return n;
}

// A capture of -1 makes the group non-capturing.
MatchNode group(std::vector<MatchNode> body, int capture = -1) {
  MatchNode n;
  n.kind = MatchNode::Kind::group;
  n.body = std::move(body);
  n.capture = capture;
  return n;
}

// Maps a modifier to min/max; none leaves the default of exactly once, and -1 means unbounded.
MatchNode quantified(MatchNode n, Modifier m) {
  switch (m) {
    case Modifier::none: break;
    case Modifier::optional: n.min = 0; n.max = 1; break;
    case Modifier::zero_or_more: n.min = 0; n.max = -1; break;
    case Modifier::one_or_more: n.min = 1; n.max = -1; break;
  }
  return n;
}

// A repeated any_char node. A segment wildcard matches one or more code points lazily and stops at
// the first character of the delimiter; a full wildcard matches zero or more greedily with no
// exclusion.
MatchNode wildcard(const Part& part, const ComponentOptions& options) {
  MatchNode n;
  n.kind = MatchNode::Kind::any_char;
  n.max = -1;
  if (part.type == PartType::segment_wildcard) {
    n.excluded = options.delimiter.empty() ? 0 : options.delimiter[0];
    n.min = 1;
    n.lazy = true;
  } else {
    n.min = 0;
  }
  return n;
}

// Skips empty text so no empty literal nodes are built.
void push_literal(std::vector<MatchNode>& nodes, const std::string& text) {
  if (!text.empty()) nodes.push_back(literal(text));
}

// Assigns one capture slot per non-fixed part in order, which lines up with the order
// compile_component gives names.
std::vector<MatchNode> build_nodes(const std::vector<Part>& parts, const ComponentOptions& options) {
  std::vector<MatchNode> nodes;
  int capture = 0;
  for (const auto& part : parts) {
    if (part.type == PartType::fixed_text) {
      if (part.modifier == Modifier::none) push_literal(nodes, part.value);
      else nodes.push_back(quantified(group({literal(part.value)}), part.modifier));
      continue;
    }
    const int slot = capture++;
    // For none or optional the capture group itself is quantified, so a skipped optional group
    // leaves its slots unset and match reports it as nullopt.
    const bool simple_modifier = part.modifier == Modifier::none || part.modifier == Modifier::optional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (simple_modifier) {
        nodes.push_back(quantified(group({wildcard(part, options)}, slot), part.modifier));
      } else {
        // For * and + the capture wraps the whole repetition, so it spans every iteration.
        nodes.push_back(group({quantified(group({wildcard(part, options)}), part.modifier)}, slot));
      }
      continue;
    }
    std::vector<MatchNode> body;
    // With a prefix or suffix and a simple modifier, the prefix, captured wildcard and suffix are
    // quantified together: "/:id?" becomes roughly (?:/([^/]+?))?.
    if (simple_modifier) {
      push_literal(body, part.prefix);
      body.push_back(group({wildcard(part, options)}, slot));
      push_literal(body, part.suffix);
      nodes.push_back(quantified(group(std::move(body)), part.modifier));
      continue;
    }
    // Repeated with a prefix or suffix: the first wildcard, then zero or more of suffix, prefix
    // and wildcard, all inside one capture. With "/:id+" the input "/a/b" captures "a/b"; the
    // outer group is optional only for *.
    std::vector<MatchNode> repeat_body;
    push_literal(repeat_body, part.suffix);
    push_literal(repeat_body, part.prefix);
    repeat_body.push_back(group({wildcard(part, options)}));
    push_literal(body, part.prefix);
    body.push_back(group({group({wildcard(part, options)}),
                          quantified(group(std::move(repeat_body)), Modifier::zero_or_more)},
                         slot));
    push_literal(body, part.suffix);
    nodes.push_back(quantified(group(std::move(body)), part.modifier == Modifier::zero_or_more
                                                           ? Modifier::optional
                                                           : Modifier::none));
  }
  return nodes;
}

// True when any byte is 0x80 or above, i.e. any byte of a UTF-8 multibyte sequence.
bool has_non_ascii(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

// Escapes pattern syntax characters so fixed text reads back literally when the generated string
// is parsed again.
std::string escape_pattern_string(std::string_view input) {
  std::string out;
  for (char c : input) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

PatternResult<std::vector<Part>> parse_pattern_string(std::string_view input,
                                                      const ComponentOptions& options,
                                                      const EncodingCallback& encode) {
  // Uses the strict policy, unlike the lenient constructor-string tokenizing.
  auto tokens = tokenize(input, TokenizePolicy::strict);
  if (!tokens) return std::unexpected(tokens.error());
  return PartParser(std::move(*tokens), options, encode).run();
}

// Rebuilds a normalised pattern string from parts, adding braces or escapes wherever a plain
// rendering would parse back differently.
std::string generate_pattern_string(const std::vector<Part>& parts, const ComponentOptions& options) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    if (part.type == PartType::fixed_text) {
      if (part.modifier == Modifier::none) {
        result += escape_pattern_string(part.value);
      } else {
        result += concat("{", escape_pattern_string(part.value), "}");
        result += modifier_text(part.modifier);
      }
      continue;
    }
    // Non-fixed parts always have a name; only names not starting with a digit were written by the
    // user, and numeric ones are left out of the output.
    const bool custom_name = !is_ascii_digit(part.name[0]);
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A named segment wildcard followed directly by a name character would lengthen the name (":a"
    // then "b" reads ":ab"). One followed by a numbered group would take that group's regexp, so
    // both need braces.
    if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard &&
        part.modifier == Modifier::none && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::fixed_text)
        needs_grouping = !next->value.empty() && is_name_code_point(next->value[0], false);
      else
        needs_grouping = is_ascii_digit(next->name[0]);
    }
    // When the previous text ends in the prefix character, e.g. "foo/" before ":id", braces stop a
    // re-parse from taking that "/" as this part's prefix.
    if (!needs_grouping && part.prefix.empty() && previous &&
        previous->type == PartType::fixed_text && !previous->value.empty() &&
        std::string_view(options.prefix) == std::string_view(previous->value).substr(previous->value.size() - 1) &&
        !options.prefix.empty())
      needs_grouping = true;
    if (needs_grouping) result += "{";
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += concat(":", part.name);
    // Regexps go in parentheses, and an unnamed segment wildcard is written as its explicit
    // regexp; a named segment wildcard needs nothing beyond its name.
    if (part.type == PartType::regexp) {
      result += concat("(", part.value, ")");
    } else if (part.type == PartType::segment_wildcard && !custom_name) {
      result += concat("(", segment_wildcard_regexp(options), ")");
    } else if (part.type == PartType::full_wildcard) {
      // A bare '*' is written only for an unnamed wildcard that cannot be read as a modifier of
      // the group before it, e.g. right after fixed text. Otherwise "(.*)" is written.
      if (!custom_name && (!previous || previous->type == PartType::fixed_text ||
                           previous->modifier != Modifier::none || needs_grouping ||
                           !part.prefix.empty()))
        result += "*";
      else
        result += concat("(", kFullWildcardRegexp, ")");
    }
    // A suffix starting with a name character is escaped so it is not read as part of the name,
    // giving "{:id\x}" rather than "{:idx}".
    if (part.type == PartType::segment_wildcard && custom_name && !part.suffix.empty() &&
        is_name_code_point(part.suffix[0], false))
      result += "\\";
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier_text(part.modifier);
  }
  return result;
}

// Parses the parts, rejects regexp parts and case-insensitive non-ASCII text, collects names in
// part order, then builds the nodes and program and picks a fast-path shape.
PatternResult<CompiledComponent> compile_component(std::string_view input,
                                                   const EncodingCallback& encode,
                                                   const ComponentOptions& options) {
  auto parts = parse_pattern_string(input, options, encode);
  if (!parts) return std::unexpected(parts.error());
  CompiledComponent component;
  for (const auto& part : *parts) {
    if (part.type == PartType::regexp) return unsupported("regular-expression groups are not supported");
    if (options.ignore_case &&
        (has_non_ascii(part.value) || has_non_ascii(part.prefix) || has_non_ascii(part.suffix)))
      return unsupported("case-insensitive non-ASCII text is not supported");
    if (part.type != PartType::fixed_text) component.names.push_back(part.name);
  }
  component.nodes = build_nodes(*parts, options);
  component.program = compile_match_program(component.nodes);
  // A lone unmodified full wildcard with no prefix or suffix, i.e. "*", matches every input;
  // matches() then skips the program.
  if (parts->size() == 1 && (*parts)[0].type == PartType::full_wildcard &&
      (*parts)[0].prefix.empty() && (*parts)[0].suffix.empty() &&
      (*parts)[0].modifier == Modifier::none) {
    component.shape = CompiledComponent::Shape::everything;
  } else if (std::all_of(parts->begin(), parts->end(), [](const Part& p) {
               return p.type == PartType::fixed_text && p.modifier == Modifier::none;
             })) {
    component.shape = CompiledComponent::Shape::literal;
    for (const auto& part : *parts) component.literal += part.value;
  }
  component.pattern_string = generate_pattern_string(*parts, options);
  component.ignore_case = options.ignore_case;
  return component;
}

// Ignores shape and always runs the program so captures are available; group i reads slots 2i and
// 2i+1, and an unset slot gives nullopt.
std::optional<std::vector<std::optional<std::string>>> CompiledComponent::match(
    std::string_view input) const {
  std::vector<std::size_t> slots;
  if (!run_match_program(program, input, ignore_case, &slots)) return std::nullopt;
  std::vector<std::optional<std::string>> groups;
  groups.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t begin = slots[2 * i];
    const std::size_t end = slots[2 * i + 1];
    if (begin == std::string_view::npos || end == std::string_view::npos) {
      groups.emplace_back();
    } else {
      groups.emplace_back(std::string(input.substr(begin, end - begin)));
    }
  }
  return groups;
}

// Uses the fast-path shapes and runs the program only for the general shape, without collecting
// slots.
bool CompiledComponent::matches(std::string_view input) const {
  switch (shape) {
    case Shape::everything: return true;
    case Shape::literal: return ignore_case ? ascii_iequals(input, literal) : input == literal;
    case Shape::general: break;
  }
  return run_match_program(program, input, ignore_case, nullptr);
}

// True when the protocol pattern matches any of the six special scheme names, tested in turn.
bool protocol_matches_special_scheme(const CompiledComponent& protocol) {
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"})
    if (protocol.matches(scheme)) return true;
  return false;
}

}  // namespace tolvenmark::url::detail
