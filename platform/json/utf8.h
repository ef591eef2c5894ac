// UTF-8 helpers of the JSON reader and writers. Internal to platform/json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvenmark::json::detail {

bool is_valid_utf8(std::string_view text);

// The text as Rust's Debug form of a string shows it in error texts: in quotation marks,
// with \" \\ \t \r \n \0 escaped and other control characters as \u{hex}.
std::string debug_quoted(std::string_view text);

// Appends text as a JSON string: \" \\ \b \f \n \r \t, other characters below U+0020 as
// \u00xx (lower-case hex), everything else unchanged; a byte that is not part of valid UTF-8
// is written as U+FFFD, so the output is always valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tolvenmark::json::detail
