#include "platform/net/proxy.h"

#include <gio/gio.h>

#include <array>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/oneshot.h"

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

namespace {

// The resolver lists what to try in order; libcurl takes one proxy, so the first it can speak.
std::optional<std::string> first_usable(gchar** proxies) {
  std::optional<std::string> chosen;
  for (gchar** proxy = proxies; *proxy != nullptr && !chosen; ++proxy) chosen = curl_proxy(*proxy);
  return chosen;
}

// The resolver's asynchronous lookups hand their answers to the main context of the thread that
// started them. The runtime's threads run none, so one thread of this module runs a private one
// for the life of the process. It only starts lookups and receives answers; the resolver does its
// slow work (a PAC file's download and run) on GIO's own worker threads.
GMainContext* lookup_context() {
  static GMainContext* const context = [] {
    GMainContext* created = g_main_context_new();
    std::thread([created] {
      g_main_context_push_thread_default(created);
      GMainLoop* loop = g_main_loop_new(created, FALSE);
      g_main_loop_run(loop);
    }).detach();
    return created;
  }();
  return context;
}

struct Lookup {
  std::string url;
  GCancellable* cancellable;
  rt::OneshotSender<std::optional<std::string>> answer;
};

void on_looked_up(GObject* resolver, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, &error);
  if (proxies == nullptr) {
    g_clear_error(&error);
    lookup->answer.send(std::nullopt);
  } else {
    lookup->answer.send(first_usable(proxies));
    g_strfreev(proxies);
  }
  g_object_unref(lookup->cancellable);
}

// Lookups wait here for the lookup thread. GLib's own hand-off between threads is made of futex
// calls that ThreadSanitizer cannot see; this queue's mutex is one it can. The lookup thread runs
// until the process ends, so its queue is never destroyed: a static one would go at exit while
// that thread may still be taking from it.
struct PendingLookups {
  std::mutex mutex;
  std::vector<std::unique_ptr<Lookup>> lookups;  // guarded by mutex
};

PendingLookups& pending() {
  static auto* queue = new PendingLookups;
  return *queue;
}

void start_lookup(std::unique_ptr<Lookup> lookup) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (resolver == nullptr) {
    lookup->answer.send(std::nullopt);
    g_object_unref(lookup->cancellable);
    return;
  }
  Lookup* started = lookup.release();  // on_looked_up takes it back
  g_proxy_resolver_lookup_async(resolver, started->url.c_str(), started->cancellable, &on_looked_up, started);
}

gboolean start_pending_lookups(gpointer) {
  std::vector<std::unique_ptr<Lookup>> taken;
  {
    std::lock_guard lock(pending().mutex);
    taken.swap(pending().lookups);
  }
  for (auto& lookup : taken) start_lookup(std::move(lookup));
  return G_SOURCE_REMOVE;
}

void hand_to_lookup_thread(std::unique_ptr<Lookup> lookup) {
  {
    std::lock_guard lock(pending().mutex);
    pending().lookups.push_back(std::move(lookup));
  }
  g_main_context_invoke(lookup_context(), &start_pending_lookups, nullptr);
}

}  // namespace

rt::Task<std::expected<std::optional<std::string>, ProxyLookupTimedOut>> look_up_proxy(std::string url,
                                                                                       rt::SteadyTime deadline) {
  auto [sender, receiver] = rt::make_oneshot<std::optional<std::string>>();
  // However this task leaves (an answer, the deadline, its own cancel), a lookup still running is
  // told that nobody waits for it. The lookup holds its own reference: it may end much later.
  std::unique_ptr<GCancellable, void (*)(GCancellable*)> cancellable(g_cancellable_new(), [](GCancellable* c) {
    g_cancellable_cancel(c);
    g_object_unref(c);
  });
  hand_to_lookup_thread(std::make_unique<Lookup>(
      Lookup{std::move(url), G_CANCELLABLE(g_object_ref(cancellable.get())), std::move(sender)}));
  auto answer = co_await receiver.receive_until(deadline);
  if (!answer) {
    if (answer.error() == rt::NoMessage::TimedOut) co_return std::unexpected(ProxyLookupTimedOut{});
    co_return std::nullopt;
  }
  co_return std::move(*answer);
}

}  // namespace tolvenmark::net
