#include "platform/shell/gtk/web_process/gate_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/shell/gtk/web_process/gate_protocol.h"

namespace tolvenmark::shell::gtk::gate {

namespace {

// An abstract socket name is listed in /proc/net/unix for every local user to see, and anyone may
// listen on it once the UI process does not: a question (the page's URL) goes only to a gate of the
// user this web process runs as.
bool listener_is_this_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials &&
         credentials.uid == ::getuid();
}

int connect_gate(const std::string& name) {
  if (name.empty() || name.size() + 1 > sizeof(sockaddr_un::sun_path)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || !listener_is_this_user(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t written = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    sent += static_cast<std::size_t>(written);
  }
  return true;
}

// The answer line, or nothing when the gate is gone or does not answer in time.
std::optional<char> read_answer(int fd, int timeout_ms) {
  char line[2];
  std::size_t got = 0;
  while (got < sizeof line) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, timeout_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const ssize_t read = ::recv(fd, line + got, sizeof line - got, 0);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return std::nullopt;
    got += static_cast<std::size_t>(read);
  }
  if (line[1] != '\n' || (line[0] != kSend && line[0] != kCancel)) return std::nullopt;
  return line[0];
}

}  // namespace

GateClient::~GateClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool GateClient::ask(std::uint64_t page, char kind, const std::string& uri) {
  const std::string question = std::to_string(page) + ' ' + kind + ' ' + uri + '\n';
  if (question.size() > kMaxQuestion || uri.find('\n') != std::string::npos) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0) fd_ = connect_gate(name_);
    if (fd_ < 0) return false;
    const bool sent = write_all(fd_, question);
    std::optional<char> answer;
    if (sent) answer = read_answer(fd_, timeout_ms_);
    if (answer) return *answer == kSend;
    // A late answer would be read as the next question's: the connection is not used again.
    ::close(fd_);
    fd_ = -1;
    // The gate has the question (its window may have acted on it): it is not asked again.
    if (sent) return false;
  }
  return false;
}

}  // namespace tolvenmark::shell::gtk::gate
