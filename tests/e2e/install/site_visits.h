// The visit counter of the end-to-end trainer pages: a script that counts each load in what a site
// can store, the report it sends, and which client sent a report (other clients on the machine may
// load the same loopback site).
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/build_config.h"
#include "tests/support/client_process.h"
#include "tests/support/trainer_site.h"

namespace tolvenmark::test {

// A script for the trainer page: each load adds one to each of its three counts (local storage, a
// cookie that expires in a year, IndexedDB) and reports them at /visits.
inline constexpr std::string_view kCountingScript = R"(<script>
(async function () {
  var storage = Number(localStorage.getItem('visits') || 0) + 1;
  localStorage.setItem('visits', String(storage));
  var kept = document.cookie.match(/(?:^|; )visits=(\d+)/);
  var cookie = (kept ? Number(kept[1]) : 0) + 1;
  document.cookie = 'visits=' + cookie + '; max-age=31536000; path=/; SameSite=Lax';
  var indexeddb = await new Promise(function (resolve, reject) {
    var open = indexedDB.open('trainer', 1);
    open.onupgradeneeded = function () { open.result.createObjectStore('counts'); };
    open.onerror = function () { reject(open.error); };
    open.onsuccess = function () {
      var transaction = open.result.transaction('counts', 'readwrite');
      var counts = transaction.objectStore('counts');
      var visits = 0;
      var read = counts.get('visits');
      read.onsuccess = function () { visits = (read.result || 0) + 1; counts.put(visits, 'visits'); };
      transaction.oncomplete = function () { resolve(visits); };
      transaction.onerror = function () { reject(transaction.error); };
    };
  });
  fetch('/visits?storage=' + storage + '&cookie=' + cookie + '&indexeddb=' + indexeddb);
})().catch(function (failure) { fetch('/visits?error=' + encodeURIComponent(String(failure))); });
</script>)";

// What the page reported: its three counts, or why it could not count.
struct Visits {
  int storage = 0, cookie = 0, indexeddb = 0;
  std::string error = {};
  bool operator==(const Visits&) const = default;

  static Visits of(const httplib::Request& report) {
    const auto count = [&](const char* name) {
      return report.has_param(name) ? std::atoi(report.get_param_value(name).c_str()) : 0;
    };
    return {count("storage"), count("cookie"), count("indexeddb"), report.get_param_value("error")};
  }
};

inline std::ostream& operator<<(std::ostream& out, const Visits& v) {
  return out << "{storage " << v.storage << ", cookie " << v.cookie << ", indexeddb " << v.indexeddb
             << (v.error.empty() ? "" : ", error " + v.error) << "}";
}

// How many sockets listen on the trainer site's port. The site's server shares its port with another
// that asks for it too (SO_REUSEPORT), and the kernel then hands each of them some of the connections.
inline int listeners_on_site_port() {
  char site[32];
  std::snprintf(site, sizeof site, "0100007F:%04X", port_of(config::kBuildConfig.site_origin));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  int listening = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == site && state == "0A") ++listening;
  }
  return listening;
}

// The parent of the process that holds the loopback connection from `port` to the trainer site
// (a client's network process): other clients on this machine may load the same site.
inline std::optional<pid_t> parent_of_connection(int port) {
  char own[32], site[32];
  std::snprintf(own, sizeof own, "0100007F:%04X", port);
  std::snprintf(site, sizeof site, "0100007F:%04X", port_of(config::kBuildConfig.site_origin));
  std::ifstream table("/proc/net/tcp");
  std::string line, socket;
  while (socket.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, skip;
    fields >> slot >> local >> remote;
    if (local != own || remote != site) continue;
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> socket;
  }
  if (socket.empty()) return std::nullopt;
  const auto wanted = "socket:[" + socket + "]";
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
      if (std::filesystem::read_symlink(fd.path(), error).string() != wanted) continue;
      return parent_of(static_cast<pid_t>(std::atoi(process.path().filename().c_str())));
    }
  }
  return std::nullopt;
}

}  // namespace tolvenmark::test
