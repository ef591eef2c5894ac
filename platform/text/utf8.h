// UTF-8 checks and repair shared by the URL parser, the JSON reader, the local page server and the
// runtime log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvenmark::text {

// True when every byte sequence is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);
// A copy with every maximal ill-formed subpart replaced by one U+FFFD, as the Encoding Standard's
// decoder does.
std::string to_valid_utf8(std::string_view text);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace tolvenmark::text
