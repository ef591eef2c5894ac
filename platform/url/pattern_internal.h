// Internals of the URL Pattern compiler shared by its source files.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/pattern_init.h"

namespace tolvenmark::url::detail {

// ---- tokenizer ----

enum class TokenType { open, close, regexp, name, character, escaped_char, other_modifier, asterisk,
                       end, invalid_char };

struct Token {
  TokenType type;
  std::size_t index;  // byte offset of the token in the input
  std::string value;
};

enum class TokenizePolicy { strict, lenient };

PatternResult<std::vector<Token>> tokenize(std::string_view input, TokenizePolicy policy);

// ---- part lists ----

enum class PartType { fixed_text, regexp, segment_wildcard, full_wildcard };
enum class Modifier { none, optional, zero_or_more, one_or_more };

struct Part {
  PartType type;
  std::string value;
  Modifier modifier = Modifier::none;
  std::string name;
  std::string prefix;
  std::string suffix;
};

struct ComponentOptions {
  std::string delimiter;  // "" or one ASCII character
  std::string prefix;     // "" or one ASCII character
  bool ignore_case = false;
};

inline ComponentOptions default_options() { return {}; }
inline ComponentOptions hostname_options() { return {".", "", false}; }
inline ComponentOptions pathname_options() { return {"/", "/", false}; }

using EncodingCallback = std::function<PatternResult<std::string>(std::string_view)>;

PatternResult<std::vector<Part>> parse_pattern_string(std::string_view input,
                                                      const ComponentOptions& options,
                                                      const EncodingCallback& encode);
std::string generate_pattern_string(const std::vector<Part>& parts, const ComponentOptions& options);
std::string escape_pattern_string(std::string_view input);

// ---- matching ----

struct MatchNode {
  enum class Kind { literal, any_char, group };
  Kind kind = Kind::literal;
  std::string text;     // literal
  char excluded = 0;    // any_char: this delimiter does not match (0: every code point matches)
  int capture = -1;     // group: capture slot, or -1
  std::vector<MatchNode> body;
  int min = 1;
  int max = 1;          // -1: unbounded
  bool lazy = false;
};

// The node tree compiled to a small instruction program (pattern_matcher.cpp). Matching explores it
// in the order a backtracking regular-expression engine would, so captures come out the same, but
// it never enters one state twice: time and memory grow with program size times input length.
struct MatchInstruction {
  enum class Op { any_char, literal, split, jump, save, mark, check, match };
  Op op = Op::match;
  int next = -1;        // split: the preferred branch; jump: the target
  int other = -1;       // split: the branch tried after the preferred one fails
  int slot = -1;        // save: capture slot (2 per group); mark, check: register
  char excluded = 0;    // any_char
  std::string text{};   // literal
  int state_base = 0;   // first visited-state index of this instruction
  std::vector<int> open_registers{};  // registers of the empty-iteration checks this instruction lies inside
};

struct MatchProgram {
  std::vector<MatchInstruction> instructions;
  int registers = 0;
  int slots = 0;  // two per capture group
  int states_per_position = 0;
};

MatchProgram compile_match_program(const std::vector<MatchNode>& nodes);

// Runs the program against the whole input; the capture slots (begin, end pairs) when it matches.
bool run_match_program(const MatchProgram& program, std::string_view input, bool ignore_case,
                       std::vector<std::size_t>* slots);

struct CompiledComponent {
  // Most components are "*" or plain text; those skip the general matcher.
  enum class Shape { general, everything, literal };
  Shape shape = Shape::general;
  std::string literal;
  std::string pattern_string;
  std::vector<std::string> names;
  std::vector<MatchNode> nodes;
  MatchProgram program;
  bool ignore_case = false;
  bool has_regexp_groups = false;

  // The captured groups in name order when the whole input matches.
  std::optional<std::vector<std::optional<std::string>>> match(std::string_view input) const;
  bool matches(std::string_view input) const;
};

PatternResult<CompiledComponent> compile_component(std::string_view input,
                                                   const EncodingCallback& encode,
                                                   const ComponentOptions& options);

// ---- constructor strings ----

PatternResult<UrlPatternInit> parse_constructor_string(std::string_view input);

// ---- component canonicalisation (shared by the constructor and by dictionary inputs) ----

PatternResult<std::string> canonicalize_protocol(std::string_view value);
PatternResult<std::string> canonicalize_username(std::string_view value);
PatternResult<std::string> canonicalize_password(std::string_view value);
PatternResult<std::string> canonicalize_hostname(std::string_view value);
PatternResult<std::string> canonicalize_ipv6_hostname(std::string_view value);
PatternResult<std::string> canonicalize_port(std::string_view value,
                                             std::optional<std::string_view> protocol);
PatternResult<std::string> canonicalize_pathname(std::string_view value);
PatternResult<std::string> canonicalize_opaque_pathname(std::string_view value);
PatternResult<std::string> canonicalize_search(std::string_view value);
PatternResult<std::string> canonicalize_hash(std::string_view value);

bool protocol_matches_special_scheme(const CompiledComponent& protocol);

inline std::unexpected<PatternError> pattern_error(std::string message) {
  return std::unexpected(PatternError{PatternError::Kind::invalid, std::move(message)});
}
inline std::unexpected<PatternError> unsupported(std::string message) {
  return std::unexpected(PatternError{PatternError::Kind::unsupported, std::move(message)});
}

}  // namespace tolvenmark::url::detail
