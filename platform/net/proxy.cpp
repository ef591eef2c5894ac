#include "platform/net/proxy.h"

#include <gio/gio.h>

#include <array>
#include <utility>

namespace tolvenmark::net {

std::optional<std::string> curl_proxy(std::string_view resolved) {
  if (resolved == "direct://") return std::string();
  const auto separator = resolved.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = resolved.substr(0, separator);
  const std::string_view rest = resolved.substr(separator);
  // GIO's "socks" is version 5; host names go to the proxy, as the desktop's own clients send them.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSchemes{{
      {"http", "http"},
      {"https", "https"},
      {"socks", "socks5h"},
      {"socks5", "socks5h"},
      {"socks4a", "socks4a"},
      {"socks4", "socks4"},
  }};
  for (const auto& [gio, curl] : kSchemes) {
    if (scheme == gio) return std::string(curl) + std::string(rest);
  }
  return std::nullopt;
}

std::optional<std::string> proxy_for(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (resolver == nullptr) return std::nullopt;
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
  if (proxies == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // The resolver lists what to try in order; libcurl takes one proxy, so the first it can speak.
  std::optional<std::string> chosen;
  for (gchar** proxy = proxies; *proxy != nullptr && !chosen; ++proxy) chosen = curl_proxy(*proxy);
  g_strfreev(proxies);
  return chosen;
}

}  // namespace tolvenmark::net
