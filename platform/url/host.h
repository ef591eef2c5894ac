// The host parser of the URL Standard: domains (through IDNA), IPv4 in all its number forms,
// bracketed IPv6 and the opaque hosts of non-special URLs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/url/url.h"

namespace tolvenmark::url {

std::expected<Host, ParseError> parse_host(std::string_view input, bool is_opaque);

// UTS #46 ToASCII, non-transitional, without the strict STD3 and DNS length rules.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

bool is_forbidden_host_code_point(char c);
bool is_forbidden_domain_code_point(char c);

}  // namespace tolvenmark::url
