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
#include <nlohmann/json.hpp>
#include <thread>

namespace tolvenmark::single_instance {

namespace {

using Json = nlohmann::json;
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

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return fail("the socket path is too long: " + text);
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

// Reads one length-prefixed message.
Result<std::string> read_message(int fd) {
  unsigned char header[4];
  if (!read_all(fd, reinterpret_cast<char*>(header), sizeof header)) return fail("no message");
  std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                     (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (size > kMaxPayload) return fail("the message is too large");
  std::string payload(size, '\0');
  if (!read_all(fd, payload.data(), size)) return fail("the message was cut short");
  return payload;
}

bool same_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::getuid();
}

}  // namespace

std::string encode_launch(const Launch& launch) {
  Json message{{"arguments", launch.arguments}, {"workingDirectory", launch.working_directory}};
  std::string payload = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string framed(4, '\0');
  auto size = static_cast<std::uint32_t>(payload.size());
  framed[0] = static_cast<char>(size >> 24);
  framed[1] = static_cast<char>(size >> 16);
  framed[2] = static_cast<char>(size >> 8);
  framed[3] = static_cast<char>(size);
  return framed + payload;
}

Result<Launch> decode_launch(std::string_view payload) {
  Json message = Json::parse(payload.begin(), payload.end(), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail("a launch message is a JSON object");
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

struct Guard::State {
  Fd lock;
  Fd listener;
  Fd wake;
  std::filesystem::path socket_path;
  LaunchHandler on_launch;
  std::thread thread;

  void serve() {
    while (true) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      set_timeouts(peer.get(), kPeerTimeout);
      if (!same_user(peer.get())) continue;
      auto payload = read_message(peer.get());
      if (!payload) continue;
      auto launch = decode_launch(*payload);
      if (!launch) continue;
      // Acknowledge first: the later launch may end at once while this one acts on it.
      write_all(peer.get(), &kAck, 1);
      peer.reset();
      if (on_launch) on_launch(std::move(*launch));
    }
  }

  void stop() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
      thread.join();
    }
    if (listener) {
      listener.reset();
      std::error_code ignored;
      std::filesystem::remove(socket_path, ignored);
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

// Hands the launch to the running instance; true once it acknowledged.
Result<void> hand_over(const std::filesystem::path& socket_path, const Launch& launch,
                       std::chrono::milliseconds timeout) {
  auto address = TM_TRY(socket_address(socket_path));
  const auto deadline = Clock::now() + timeout;
  std::string last_error = "no answer";
  const std::string message = encode_launch(launch);
  while (true) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno_text("socket"));
    set_timeouts(fd.get(), kPeerTimeout);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      char ack = 0;
      if (write_all(fd.get(), message.data(), message.size()) && read_all(fd.get(), &ack, 1) && ack == kAck) {
        return {};
      }
      return fail("the running instance did not acknowledge the launch");
    }
    last_error = errno_text("connect");
    // The running instance may hold the lock but not listen yet: try again until the deadline.
    if (Clock::now() >= deadline) return fail(last_error);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace

Result<Outcome> acquire(Options options) {
  const auto lock_path = options.directory / (options.identifier + ".lock");
  const auto socket_path = options.directory / (options.identifier + ".sock");
  TM_TRY(socket_address(socket_path));

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(errno_text("cannot open " + lock_path.string()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(errno_text("cannot lock " + lock_path.string()));
    Outcome outcome;
    auto handed = hand_over(socket_path, options.self, options.reach_timeout);
    if (handed) {
      outcome.kind = Outcome::Kind::handed_over;
    } else {
      outcome.kind = Outcome::Kind::unreachable;
      outcome.detail = handed.error();
    }
    return outcome;
  }

  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  auto state = std::make_unique<Guard::State>();
  state->lock = std::move(lock);
  state->socket_path = socket_path;
  state->on_launch = std::move(options.on_launch);
  std::error_code ignored;
  std::filesystem::remove(socket_path, ignored);
  auto address = TM_TRY(socket_address(socket_path));
  state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return fail(errno_text("socket"));
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(errno_text("cannot bind " + socket_path.string()));
  }
  // Not umask (process-wide, other threads run): the peer check covers the moment before this.
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(state->listener.get(), 8) != 0) return fail(errno_text("listen"));
  state->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!state->wake) return fail(errno_text("eventfd"));
  auto* raw = state.get();
  state->thread = std::thread([raw] { raw->serve(); });

  Outcome outcome;
  outcome.kind = Outcome::Kind::primary;
  outcome.guard = std::make_unique<Guard>(std::move(state));
  return outcome;
}

}  // namespace tolvenmark::single_instance
