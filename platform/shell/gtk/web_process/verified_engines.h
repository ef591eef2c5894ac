// The script engine versions on which an answer's buffer may be made over its sealed file in the
// engine's own region (engine_buffer.h). That road rests on two internal entry points of the engine,
// whose names an engine may keep while it changes what they do (a wrong region kind kills the web
// process at every load), and distribution updates move the engine under an installed client. So it
// is taken only on a version whose real-shell runs passed on it; any other reads the answer into a
// buffer of the engine's making. Add a version here once tests/e2e/web_process passes on it.
#pragma once

#include <string_view>

namespace tolvenmark::shell::gtk::raw_answer {

inline constexpr std::string_view kVerifiedEngines[] = {"2.50.6"};

// Test builds only (a release build never reads them): a comma-separated list of versions that
// replaces kVerifiedEngines, and a switch that makes every mapping of an answer fail, so that the
// end-to-end runs take each road on the engine they have.
inline constexpr const char* kVerifiedEnginesVariable = "TOLVENMARK_TEST_VERIFIED_ENGINES";
inline constexpr const char* kFailMappingVariable = "TOLVENMARK_TEST_FAIL_ENGINE_MAPPING";

// Whether `version` ("major.minor.micro") is one of the comma-separated `versions`.
constexpr bool listed(std::string_view versions, std::string_view version) {
  while (!versions.empty()) {
    const auto comma = versions.find(',');
    if (versions.substr(0, comma) == version) return true;
    if (comma == std::string_view::npos) break;
    versions.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace tolvenmark::shell::gtk::raw_answer
