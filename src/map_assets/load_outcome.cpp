/*
 * Turns a LoadOutcome into the text the page and the journal read: each code's name, and a compact
 * JSON object with the code, the received byte count and the HTTP status or null.
 */
#include "src/map_assets/load_outcome.h"

#include "platform/json/writer.h"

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
  // A value outside the listed enumerators falls out of the switch and reads as "network".
  return "network";
}

std::string load_outcome_json(const LoadOutcome& outcome) {
  json::Writer out;
  // For example, LoadOutcome::http(404) writes {"code":"http","received":0,"status":404}.
  out.begin_object().key("code").string(load_code_text(outcome.code)).key("received").unsigned_number(outcome.received);
  out.key("status");
  // A missing status is written as JSON null, so the key is always present.
  if (outcome.status) out.unsigned_number(*outcome.status);
  else out.null();
  return out.end_object().take();
}

}  // namespace tolvenmark::map_assets
