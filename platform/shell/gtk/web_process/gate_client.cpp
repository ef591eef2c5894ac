#include "platform/shell/gtk/web_process/gate_client.h"

#include <fcntl.h>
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

// The gate's socket lies in a directory nobody else may enter, and the UI process answers only
// processes of this user; the web process likewise tells a question (the page's URL) only to a
// gate of this user, should another user's socket ever stand at that path.
bool listener_is_this_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof credentials &&
         credentials.uid == ::getuid();
}

int connect_gate(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return -1;
  const std::string directory_path = slash == 0 ? "/" : path.substr(0, slash);
  const int directory = ::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return -1;
  const std::string name = address_in(directory, std::string_view(path).substr(slash + 1));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int fd = -1;
  if (name.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                    !listener_is_this_user(fd))) {
      ::close(fd);
      fd = -1;
    }
  }
  ::close(directory);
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
    if (fd_ < 0) fd_ = connect_gate(path_);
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
