// Runs every case of the web-platform-tests URL data through the parser.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/url/url.h"
#include "tests/unit/platform/url/wpt_data.h"

namespace tolvenmark::url {
namespace {

// Cases that cannot pass here, with the reason. They still count as failed in the summary.
const std::map<std::string, std::string> kKnownFailures = {
};

std::string case_name(const nlohmann::json& c) {
  std::string base = c["base"].is_null() ? "null" : c["base"].get<std::string>();
  return c["input"].get<std::string>() + " against " + base;
}

// Empty when the case passes, otherwise what differed.
std::string run_case(const nlohmann::json& c) {
  std::optional<Url> base;
  if (!c["base"].is_null()) {
    auto parsed_base = parse(c["base"].get<std::string>());
    if (!parsed_base) return "base did not parse";
    base = *parsed_base;
  }
  auto url = parse(c["input"].get<std::string>(), base ? &*base : nullptr);
  if (c.value("failure", false)) return url ? "parsed as " + url->href() : "";
  if (!url) return std::string("failed: ") + std::string(describe(url.error()));

  std::string diff;
  auto check = [&](const char* key, const std::string& actual) {
    if (c.contains(key) && c[key].get<std::string>() != actual)
      diff += std::string(key) + "=" + actual + " (expected " + c[key].get<std::string>() + ") ";
  };
  check("href", url->href());
  check("protocol", url->protocol());
  check("username", url->username());
  check("password", url->password());
  check("host", url->host());
  check("hostname", url->hostname());
  check("port", url->port());
  check("pathname", url->pathname());
  check("search", url->search());
  check("hash", url->hash());
  check("origin", url->origin().serialize());
  // The serialisation must read back as itself.
  if (diff.empty()) {
    auto again = parse(url->href());
    if (!again || again->href() != url->href()) diff += "href does not reparse to itself";
  }
  return diff;
}

TEST(UrlConformance, UrlTestData) {
  auto data = test::load_wpt("urltestdata.json");
  int passed = 0, failed = 0;
  std::vector<std::string> unexpected;
  for (const auto& c : data) {
    if (!c.is_object()) continue;  // comments
    std::string diff = run_case(c);
    if (diff.empty()) {
      ++passed;
      continue;
    }
    ++failed;
    if (!kKnownFailures.contains(case_name(c))) unexpected.push_back(case_name(c) + ": " + diff);
  }
  std::cout << "urltestdata: " << passed << " passed, " << failed << " failed\n";
  for (const auto& line : unexpected) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace tolvenmark::url
