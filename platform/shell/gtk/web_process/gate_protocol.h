// What the web process asks the window before the main frame's document request leaves, and the
// answer, over a Unix socket in the user's private runtime directory. One question per line,
// "<page id> <kind> <url>\n"; one answer line, "1\n" (send it) or "0\n" (cancel it). Questions and
// answers keep their order on one connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvenmark::shell::gtk::gate {

// The address of the socket `name` in the directory open as `directory_fd`: the kernel resolves it
// to the directory that the descriptor holds, and it stays short however deep that directory lies
// (a socket's address holds at most 107 bytes; a runtime directory below a long home passes that).
inline std::string address_in(int directory_fd, std::string_view name) {
  return "/proc/self/fd/" + std::to_string(directory_fd) + "/" + std::string(name);
}

// The first request of a main-frame load, or the next hop of its redirect chain.
inline constexpr char kStart = 's';
inline constexpr char kRedirect = 'r';
inline constexpr char kSend = '1';
inline constexpr char kCancel = '0';
// What a cancelled request is sent to instead: a URL of a scheme nothing serves, so the load fails
// without a byte leaving and the shown document stays. (A request the extension drops outright
// would be replaced by an empty document.)
inline constexpr const char* kRefusedUri = "tolvenmark-refused:navigation";
// A question longer than this is never asked: its request is cancelled.
inline constexpr std::size_t kMaxQuestion = 4 * 1024 * 1024;
// The gate's bounds: connections at once (one per web process), and answers queued for a peer
// that does not read them (a web process reads each answer before it asks again).
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxQueuedAnswers = 64 * 1024;
// How long the web process waits for an answer; an unanswered request is cancelled.
inline constexpr int kAnswerTimeoutMs = 10'000;

// One spelling of a URL for comparing the URLs that the engine's layers report for one request:
// escapes of unreserved characters decoded ("%7E" and "~" are one URL), the hex digits of every
// other escape in upper case.
inline std::string comparable_uri(std::string_view uri) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto unreserved = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  };
  std::string out;
  out.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
      const auto byte = static_cast<unsigned char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
      if (unreserved(byte)) {
        out += static_cast<char>(byte);
      } else {
        constexpr char kDigits[] = "0123456789ABCDEF";
        out += '%';
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
      }
      i += 2;
    } else {
      out += uri[i];
    }
  }
  return out;
}

inline bool same_uri(std::string_view a, std::string_view b) {
  return a == b || comparable_uri(a) == comparable_uri(b);
}

// The name of the environment variable that points test programs outside the installation layout
// at the built extension's directory.
inline constexpr const char* kDirectoryVariable = "TOLVENMARK_WEB_PROCESS_DIR";

}  // namespace tolvenmark::shell::gtk::gate
