// Runs the web-platform-tests URL Pattern data for every case that uses only what the pattern
// compiler supports (no custom regular-expression groups).
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/url/pattern.h"
#include "tests/unit/platform/url/wpt_data.h"

namespace tolvenmark::url {
namespace {

using nlohmann::json;

constexpr std::array<std::pair<const char*, PatternComponent>, kPatternComponentCount> kComponents = {{
    {"protocol", PatternComponent::protocol}, {"username", PatternComponent::username},
    {"password", PatternComponent::password}, {"hostname", PatternComponent::hostname},
    {"port", PatternComponent::port},         {"pathname", PatternComponent::pathname},
    {"search", PatternComponent::search},     {"hash", PatternComponent::hash},
}};

UrlPatternInit init_from(const json& object) {
  UrlPatternInit init;
  for (const auto& [key, component] : kComponents)
    if (object.contains(key)) init[component] = object[key].get<std::string>();
  if (object.contains("baseURL")) init.base_url = object["baseURL"].get<std::string>();
  return init;
}

PatternResult<UrlPattern> create_pattern(const json& args) {
  std::optional<std::string> base;
  UrlPatternOptions options;
  // The options dictionary may only come last, as in the constructor's signature.
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i].is_object())
      return std::unexpected(PatternError{PatternError::Kind::invalid, "options before the base"});
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].is_string()) base = args[i].get<std::string>();
    if (args[i].is_object()) options.ignore_case = args[i].value("ignoreCase", false);
  }
  if (args.empty()) return UrlPattern::create(UrlPatternInit{}, options);
  if (args[0].is_string()) return UrlPattern::create(args[0].get<std::string>(), base, options);
  if (base) return std::unexpected(PatternError{PatternError::Kind::invalid, "base with a dictionary"});
  return UrlPattern::create(init_from(args[0]), options);
}

enum class Outcome { error, no_match, match };

struct Executed {
  Outcome outcome;
  std::optional<UrlPatternMatch> match;
};

Executed execute(const UrlPattern& pattern, const json& inputs) {
  if (inputs[0].is_object()) {
    if (inputs.size() > 1) return {Outcome::error, std::nullopt};
    auto m = pattern.exec(init_from(inputs[0]));
    return {m ? Outcome::match : Outcome::no_match, std::move(m)};
  }
  std::optional<Url> base;
  if (inputs.size() > 1) {
    auto parsed = parse(inputs[1].get<std::string>());
    if (!parsed) return {Outcome::no_match, std::nullopt};
    base = std::move(*parsed);
  }
  auto url = parse(inputs[0].get<std::string>(), base ? &*base : nullptr);
  if (!url) return {Outcome::no_match, std::nullopt};
  auto m = pattern.exec(*url);
  return {m ? Outcome::match : Outcome::no_match, std::move(m)};
}

// Empty when the case passes, otherwise what differed.
std::string run_case(const json& c, const UrlPattern& pattern) {
  std::string diff;
  if (c.contains("expected_obj") && c["expected_obj"].is_object()) {
    for (const auto& [key, component] : kComponents) {
      if (!c["expected_obj"].contains(key)) continue;
      const std::string expected = c["expected_obj"][key].get<std::string>();
      if (pattern.pattern_text(component) != expected)
        diff += std::string(key) + " pattern " + pattern.pattern_text(component) + " (expected " +
                expected + ") ";
    }
  }
  if (!c.contains("inputs") || c["inputs"].empty() || !c.contains("expected_match")) return diff;
  const json& expected = c["expected_match"];
  Executed got = execute(pattern, c["inputs"]);
  if (expected.is_string()) return got.outcome == Outcome::error ? diff : diff + "expected an error";
  if (expected.is_null()) return got.outcome == Outcome::no_match ? diff : diff + "expected no match";
  if (got.outcome != Outcome::match) return diff + "expected a match";
  for (const auto& [key, component] : kComponents) {
    if (!expected.contains(key)) continue;
    const ComponentMatch& m = (*got.match)[component];
    const json& e = expected[key];
    if (m.input != e["input"].get<std::string>())
      diff += std::string(key) + " input " + m.input + " ";
    std::map<std::string, std::optional<std::string>> groups;
    for (const auto& [name, value] : e["groups"].items())
      groups[name] = value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
    if (m.groups != groups) diff += std::string(key) + " groups differ ";
  }
  return diff;
}

TEST(UrlPatternConformance, UrlPatternTestData) {
  auto data = test::load_wpt("urlpatterntestdata.json");
  int passed = 0, failed = 0, skipped = 0;
  for (const auto& c : data) {
    auto pattern = create_pattern(c["pattern"]);
    const bool error_expected = c.contains("expected_obj") && c["expected_obj"] == "error";
    std::string diff;
    if (!pattern && pattern.error().kind == PatternError::Kind::unsupported) {
      ++skipped;
      continue;
    }
    if (!pattern) {
      if (!error_expected) diff = "pattern refused: " + pattern.error().message;
    } else if (error_expected) {
      diff = "pattern accepted";
    } else {
      diff = run_case(c, *pattern);
    }
    if (diff.empty()) {
      ++passed;
    } else {
      ++failed;
      ADD_FAILURE() << c["pattern"].dump() << " inputs " << c.value("inputs", json()).dump() << ": "
                    << diff;
    }
  }
  std::cout << "urlpatterntestdata: " << passed << " passed, " << failed << " failed, " << skipped
            << " skipped\n";
}

}  // namespace
}  // namespace tolvenmark::url
