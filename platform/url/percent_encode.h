// Percent-encode sets of the URL Standard and percent-decoding.
#pragma once

#include <string>
#include <string_view>

namespace tolvenmark::url {

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `input` to `out`, each byte of the set as "%XX" (bytes of UTF-8 sequences are always in
// every set, so this is the standard's UTF-8 percent-encode of each code point).
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);
std::string percent_encode(std::string_view input, EncodeSet set);

// Bytes from "%XX" sequences; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace tolvenmark::url
