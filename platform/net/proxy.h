// The proxy of a request, as the desktop would choose it: GIO's proxy resolver (the desktop's proxy
// settings, PAC files through libproxy, the environment), asked per URL, so that the client's own
// HTTP traffic takes the way the webview takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvenmark::net {

// The proxy for `url` in libcurl's form ("http://host:port", "socks5h://host:port"), an empty text
// for a direct connection, or nothing when the resolver has no answer (libcurl's own choice then
// stands). Blocking: the resolver may read settings or a PAC file.
std::optional<std::string> proxy_for(const std::string& url);

// One of the resolver's answers in libcurl's form: "direct://" becomes "", a scheme libcurl does
// not speak gives nothing.
std::optional<std::string> curl_proxy(std::string_view resolved);

}  // namespace tolvenmark::net
