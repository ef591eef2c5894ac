#include "src/map_assets/load_outcome.h"

#include <fmt/format.h>

namespace tolvenmark::map_assets {

std::string_view load_code_text(LoadCode code) {
  switch (code) {
    case LoadCode::invalid: return "invalid";
    case LoadCode::busy: return "busy";
    case LoadCode::storage: return "storage";
    case LoadCode::cancelled: return "cancelled";
    case LoadCode::http: return "http";
    case LoadCode::size: return "size";
    case LoadCode::timeout: return "timeout";
    case LoadCode::network: return "network";
  }
  return "network";
}

std::string load_outcome_json(const LoadOutcome& outcome) {
  return fmt::format(R"({{"code":"{}","received":{},"status":{}}})", load_code_text(outcome.code),
                     outcome.received, outcome.status ? fmt::format("{}", *outcome.status) : "null");
}

}  // namespace tolvenmark::map_assets
