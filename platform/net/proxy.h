// The proxy of a request, as the desktop would choose it: GIO's proxy resolver (the desktop's proxy
// settings, PAC files through libproxy, the environment), asked per URL, so that the client's own
// HTTP traffic takes the way the webview takes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"
#include "platform/runtime/virtual_clock.h"

namespace tolvenmark::net {

// The resolver gave no answer by the deadline.
struct ProxyLookupTimedOut {};

// The proxy for `url` in libcurl's form ("http://host:port", "socks5h://host:port"), an empty text
// for a direct connection, or nothing when the resolver has no answer (libcurl's own choice then
// stands). The calling thread is not held: the resolver (which may read settings or fetch a PAC
// file) works on GIO's own threads while the task waits, until `deadline` on the runtime's clock. A
// PAC file whose server never answers fails only the requests that wait for it, each at its own
// deadline.
rt::Task<std::expected<std::optional<std::string>, ProxyLookupTimedOut>> look_up_proxy(std::string url,
                                                                                       rt::SteadyTime deadline);

// One of the resolver's answers in libcurl's form: "direct://" becomes "", a scheme libcurl does
// not speak gives nothing.
std::optional<std::string> curl_proxy(std::string_view resolved);

}  // namespace tolvenmark::net
