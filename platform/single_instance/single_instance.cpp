#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "platform/json/value.h"

namespace tolvenmark::single_instance {

namespace {

using Json = json::Value;
using Clock = std::chrono::steady_clock;

// A launch message is a handful of arguments; anything larger is not one of ours.
constexpr std::size_t kMaxPayload = 1 << 20;
constexpr char kAck = 1;
constexpr auto kPeerTimeout = std::chrono::seconds(2);

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The directory is reached through its descriptor ("/proc/self/fd/N/name"): the kernel resolves
// that to the directory the descriptor holds, whatever its path names by now, and it changes
// nothing process-wide (as fchdir would, under the feet of the process's other threads). The
// socket's address also stays short however deep the directory lies: a socket path is limited to
// 107 bytes, which a runtime directory under a long home directory passes.
Result<sockaddr_un> socket_address(int directory_fd, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = "/proc/self/fd/" + std::to_string(directory_fd) + "/" + name;
  if (text.size() >= sizeof(address.sun_path)) return fail("the socket name is too long: " + name);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Whether the process at the other end of a connected socket (the one that connected, or the one
// that listens) runs as this user.
bool same_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::getuid();
}

// Opens the runtime directory once, without following a link in its last component, and checks the
// directory that descriptor names: ours, and closed to everyone else. Every later step (the lock
// file, the socket's bind and connect) goes through this descriptor, never through the path again,
// so a link or a directory swapped in on the way cannot send a launch to another user's process.
Result<Fd> open_private_directory(const std::filesystem::path& path) {
  Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return fail(errno_text("cannot open " + path.string()));
  struct stat info {};
  if (::fstat(directory.get(), &info) != 0) return fail(errno_text("cannot examine " + path.string()));
  if (info.st_uid != ::getuid()) return fail(path.string() + " belongs to another user");
  if ((info.st_mode & 0777) != 0700) return fail(path.string() + " is open to other users");
  return directory;
}

}  // namespace

std::string encode_launch(const Launch& launch) {
  Json message{{"arguments", launch.arguments}, {"workingDirectory", launch.working_directory}};
  std::string payload = json::write_compact(message);
  std::string framed(4, '\0');
  auto size = static_cast<std::uint32_t>(payload.size());
  framed[0] = static_cast<char>(size >> 24);
  framed[1] = static_cast<char>(size >> 16);
  framed[2] = static_cast<char>(size >> 8);
  framed[3] = static_cast<char>(size);
  return framed + payload;
}

Result<Launch> decode_launch(std::string_view payload) {
  auto parsed = json::parse_value(payload);
  if (!parsed || !parsed->is_object()) return fail("a launch message is a JSON object");
  const Json& message = *parsed;
  auto arguments = message.find("arguments");
  auto directory = message.find("workingDirectory");
  if (arguments == message.end() || !arguments->is_array() || directory == message.end() ||
      !directory->is_string()) {
    return fail("a launch message holds arguments and workingDirectory");
  }
  Launch launch;
  for (const auto& argument : *arguments) {
    if (!argument.is_string()) return fail("launch arguments are texts");
    launch.arguments.push_back(argument.get<std::string>());
  }
  launch.working_directory = directory->get<std::string>();
  return launch;
}

namespace {

// One later launch being read. Peers are served side by side, each until its own deadline, so a
// peer that connects and stalls never holds up the launches behind it.
struct Peer {
  Fd fd;
  std::string received;
  Clock::time_point deadline;
};

// Enough for many launches at once; past it the oldest peer is dropped to make room, since a launch
// that works takes a few milliseconds and the oldest is the one most likely stalled.
constexpr std::size_t kMaxPeers = 16;

// The payload once `received` holds a whole message; an empty optional while more is to come; an
// error when it is not one of ours.
Result<std::optional<std::string>> complete_message(const std::string& received) {
  if (received.size() < 4) return std::nullopt;
  const auto* header = reinterpret_cast<const unsigned char*>(received.data());
  const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                           (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (size > kMaxPayload) return fail("the message is too large");
  if (received.size() < 4 + size) return std::nullopt;
  return received.substr(4, size);
}

}  // namespace

struct Guard::State {
  Fd directory;
  Fd lock;
  Fd listener;
  Fd wake;
  std::string socket_name;
  LaunchHandler on_launch;
  std::thread thread;

  void serve() {
    std::vector<Peer> peers;
    while (true) {
      const auto now = Clock::now();
      std::erase_if(peers, [now](const Peer& peer) { return peer.deadline <= now; });
      int timeout_ms = -1;
      for (const auto& peer : peers) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
        if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
      }
      std::vector<pollfd> fds{{wake.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
      for (const auto& peer : peers) fds.push_back({peer.fd.get(), POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[0].revents & POLLIN)) return;

      std::vector<Launch> launches;
      // Backwards, so that dropping a peer leaves the indices of those still to look at alone.
      for (std::size_t i = peers.size(); i-- > 0;) {
        if (fds[i + 2].revents == 0) continue;
        auto launch = read_from(peers[i]);
        if (!launch || *launch) peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
        if (launch && *launch) launches.push_back(std::move(**launch));
      }
      if (fds[1].revents & POLLIN) accept_peer(peers);
      std::reverse(launches.begin(), launches.end());  // in the order the peers came
      for (auto& launch : launches) {
        if (on_launch) on_launch(std::move(launch));
      }
    }
  }

  void accept_peer(std::vector<Peer>& peers) {
    Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer || !same_user(peer.get())) return;
    if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
    peers.push_back({std::move(peer), {}, Clock::now() + kPeerTimeout});
  }

  // Reads what the peer sent: a launch once its message is whole (acknowledged at once, since the
  // later launch may end as soon as it hears back), nothing while more is to come, an error when
  // the peer is done with or not one of ours.
  static Result<std::optional<Launch>> read_from(Peer& peer) {
    char buffer[4096];
    while (true) {
      const ssize_t got = ::recv(peer.fd.get(), buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) return fail("the peer left");
      peer.received.append(buffer, static_cast<std::size_t>(got));
      if (peer.received.size() > 4 + kMaxPayload) return fail("the message is too large");
    }
    auto payload = TM_TRY(complete_message(peer.received));
    if (!payload) return std::nullopt;
    auto launch = TM_TRY(decode_launch(*payload));
    write_all(peer.fd.get(), &kAck, 1);
    return launch;
  }

  void stop() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
      thread.join();
    }
    if (listener) {
      listener.reset();
      ::unlinkat(directory.get(), socket_name.c_str(), 0);
    }
    lock.reset();
  }
};

Guard::Guard(std::unique_ptr<State> state) : state_(std::move(state)) {}
Guard::~Guard() { release(); }
void Guard::release() {
  if (state_) state_->stop();
}

namespace {

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

// One try to hand the launch to the running instance: done once it acknowledged.
Result<void> hand_over(const sockaddr_un& address, const std::string& message, Clock::time_point deadline) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_text("socket"));
  set_timeouts(fd.get(), left_until(deadline));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(errno_text("connect"));
  }
  // The launch's arguments and working directory go to a process of this user only.
  if (!same_user(fd.get())) return fail("the socket's listener is not a process of this user");
  char ack = 0;
  if (!write_all(fd.get(), message.data(), message.size()) || !read_all(fd.get(), &ack, 1) || ack != kAck) {
    return fail("the running instance did not acknowledge the launch");
  }
  return {};
}

Result<std::unique_ptr<Guard>> listen_as_primary(Fd directory, Fd lock, const std::string& socket_name,
                                                 const sockaddr_un& address, LaunchHandler on_launch) {
  auto state = std::make_unique<Guard::State>();
  state->directory = std::move(directory);
  state->lock = std::move(lock);
  state->socket_name = socket_name;
  state->on_launch = std::move(on_launch);
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  ::unlinkat(state->directory.get(), socket_name.c_str(), 0);
  state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->listener) return fail(errno_text("socket"));
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(errno_text("cannot bind " + socket_name));
  }
  // Not umask (process-wide, other threads run): the peer check covers the moment before this.
  ::fchmodat(state->directory.get(), socket_name.c_str(), 0600, 0);
  if (::listen(state->listener.get(), 32) != 0) return fail(errno_text("listen"));
  state->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!state->wake) return fail(errno_text("eventfd"));
  auto* raw = state.get();
  state->thread = std::thread([raw] { raw->serve(); });
  return std::make_unique<Guard>(std::move(state));
}

}  // namespace

Result<Outcome> acquire(Options options) {
  const std::string lock_name = options.identifier + ".lock";
  const std::string socket_name = options.identifier + ".sock";
  auto directory = TM_TRY(open_private_directory(options.directory));
  const auto address = TM_TRY(socket_address(directory.get(), socket_name));

  Fd lock(::openat(directory.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(errno_text("cannot open " + (options.directory / lock_name).string()));

  // While another instance holds the lock, its answer is awaited until the deadline; should it end
  // meanwhile, this launch takes the lock and becomes the running instance itself.
  const auto deadline = Clock::now() + options.reach_timeout;
  const std::string message = encode_launch(options.self);
  std::string last_error;
  while (true) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      Outcome outcome;
      outcome.kind = Outcome::Kind::primary;
      outcome.guard = TM_TRY(listen_as_primary(std::move(directory), std::move(lock), socket_name, address,
                                               std::move(options.on_launch)));
      return outcome;
    }
    if (errno != EWOULDBLOCK) return fail(errno_text("cannot lock " + (options.directory / lock_name).string()));
    auto handed = hand_over(address, message, deadline);
    if (handed) {
      Outcome outcome;
      outcome.kind = Outcome::Kind::handed_over;
      return outcome;
    }
    last_error = handed.error();
    // The running instance may hold the lock but not listen yet.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::min(std::chrono::milliseconds(25), left_until(deadline)));
  }
  Outcome outcome;
  outcome.kind = Outcome::Kind::unreachable;
  outcome.detail = last_error;
  return outcome;
}

}  // namespace tolvenmark::single_instance
