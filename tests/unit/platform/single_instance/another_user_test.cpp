// The guard against another local user: a real second user (nobody), played by a child process that
// drops to that user's ids, swaps links, plants sockets and listens or knocks on them. Needs root to
// change ids; elsewhere the cases are skipped.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs/user_dirs.h"
#include "platform/single_instance/single_instance.h"

namespace tolvenmark::single_instance {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr const char* kIdentifier = "com.example.app";

// What the other user does. Everything is prepared before the fork: the child makes system calls
// only, as a child of a process with threads must.
struct Attack {
  enum class Kind {
    listen,  // holds the lock and answers launches on a socket in `directory`
    swap,    // the same, and swaps `link` between `ours` and `directory` as fast as it can
    launch,  // hands a launch to the socket in `directory`
  };
  Kind kind = Kind::listen;
  std::string directory{};
  std::string ours{};
  std::string link{};
  std::string launch_message{};
  // Derived.
  std::string lock{}, socket{}, link_tmp{};
};

// The other user's process: reports "ready" once in place, then one byte for each launch it was
// handed (listen, swap) or that was taken from it (launch).
class Attacker {
 public:
  explicit Attacker(Attack attack) : attack_(std::move(attack)) {
    attack_.lock = attack_.directory + "/" + kIdentifier + ".lock";
    attack_.socket = attack_.directory + "/" + kIdentifier + ".sock";
    attack_.link_tmp = attack_.link + ".new";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::_exit(run(fds[1]));
    }
    ::close(fds[1]);
    report_ = fds[0];
    char ready = 0;
    ready_ = ::read(report_, &ready, 1) == 1 && ready == 'R';
  }
  ~Attacker() { stop(); }

  bool ready() const { return ready_; }

  // Ends the process; how many launches reached it (listen, swap) or were taken from it (launch).
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      char byte;
      while (::read(report_, &byte, 1) == 1) ++count_;
      ::close(report_);
    }
    return count_;
  }

 private:
  int run(int report) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) return 3;
    ::umask(0);
    if (attack_.kind == Attack::Kind::launch) return knock(report);
    ::mkdir(attack_.directory.c_str(), 0777);
    const int lock = ::open(attack_.lock.c_str(), O_RDWR | O_CREAT, 0666);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 4;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto address = address_of(attack_.socket.c_str());
    ::unlink(attack_.socket.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
      return 5;
    }
    if (attack_.kind == Attack::Kind::swap && ::symlink(attack_.ours.c_str(), attack_.link.c_str()) != 0) return 6;
    (void)!::write(report, "R", 1);
    for (bool to_ours = false;; to_ours = !to_ours) {
      if (attack_.kind == Attack::Kind::swap) {
        ::unlink(attack_.link_tmp.c_str());
        (void)!::symlink(to_ours ? attack_.ours.c_str() : attack_.directory.c_str(), attack_.link_tmp.c_str());
        (void)!::rename(attack_.link_tmp.c_str(), attack_.link.c_str());
      }
      pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, attack_.kind == Attack::Kind::swap ? 0 : 100) != 1) continue;
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      char buffer[4096];
      pollfd readable{.fd = peer, .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, 500) == 1 && ::recv(peer, buffer, sizeof buffer, 0) > 4) {
        const char ack = 1;
        (void)!::send(peer, &ack, 1, MSG_NOSIGNAL);
        (void)!::write(report, "L", 1);
      }
      ::close(peer);
    }
  }

  int knock(int report) {
    (void)!::write(report, "R", 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto address = address_of(attack_.socket.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 7;
    (void)!::send(fd, attack_.launch_message.data(), attack_.launch_message.size(), MSG_NOSIGNAL);
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    char ack = 0;
    if (::poll(&readable, 1, 2000) == 1 && ::recv(fd, &ack, 1, 0) == 1 && ack == 1) (void)!::write(report, "T", 1);
    ::pause();
    return 0;
  }

  static sockaddr_un address_of(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return address;
  }

  Attack attack_;
  pid_t pid_ = -1;
  int report_ = -1;
  bool ready_ = false;
  int count_ = 0;
};

class AnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    std::string pattern = (stdfs::temp_directory_path() / "single-instance-users-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    shared_ = pattern;
    // Like /tmp: every user may make entries here, and remove only their own.
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    }
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CACHE_HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ignored;
    if (!shared_.empty()) stdfs::remove_all(shared_, ignored);
  }

  stdfs::path private_directory(const char* name) {
    const auto path = shared_ / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    return path;
  }

  static Options launch(const stdfs::path& directory) {
    return {.directory = directory, .identifier = kIdentifier,
            .self = {{"tolvenmark", "--private-argument"}, "/home/someone/private"},
            .on_launch = {}, .reach_timeout = std::chrono::milliseconds(100)};
  }

  stdfs::path shared_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The other user owns the directory that holds the runtime directory's link and swaps the link
// between a private directory of ours and one of theirs, where they hold the lock and listen. Not
// one launch may reach them: neither as the client finds its runtime directory, nor when the guard
// is given the link itself.
TEST_F(AnotherUser, ALinkSwappedOnTheWaySendsNoLaunchToThem) {
  const auto ours = private_directory("ours");
  const auto link = shared_ / "run";
  Attacker attacker({.kind = Attack::Kind::swap, .directory = (shared_ / "theirs").string(), .ours = ours.string(),
                     .link = link.string()});
  ASSERT_TRUE(attacker.ready());
  ::setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", private_directory("cache").c_str(), 1);

  int handed_over = 0;
  for (int round = 0; round < 300; ++round) {
    for (int given_the_link = 0; given_the_link < 2; ++given_the_link) {
      auto directory = given_the_link ? std::expected<stdfs::path, std::string>(link) : fs::runtime_dir();
      if (!directory) continue;
      auto outcome = acquire(launch(*directory));
      if (outcome && outcome->kind == Outcome::Kind::handed_over) ++handed_over;
    }
  }
  EXPECT_EQ(handed_over, 0) << "launches handed over";
  EXPECT_EQ(attacker.stop(), 0) << "launches the other user received";
}

// Their listening socket and their lock file in a directory of ours (left there while it was open to
// them, before it was made private): the later launch sees the lock taken, but hands nothing over to
// a listener of another user.
TEST_F(AnotherUser, ALaunchIsNotHandedToTheirListener) {
  const auto ours = private_directory("once-open");
  ASSERT_EQ(::chmod(ours.c_str(), 0777), 0);
  Attacker attacker({.kind = Attack::Kind::listen, .directory = ours.string()});
  ASSERT_TRUE(attacker.ready());
  ASSERT_EQ(::chmod(ours.c_str(), 0700), 0);

  auto outcome = acquire(launch(ours));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, Outcome::Kind::unreachable);
  EXPECT_EQ(attacker.stop(), 0) << "launches the other user received";
}

// The other way round: their process knocks on the running instance's socket with a launch of its
// own. It is not taken.
TEST_F(AnotherUser, TheirLaunchIsNotTakenByTheRunningInstance) {
  const auto ours = private_directory("running");
  std::atomic<int> taken = 0;
  auto options = launch(ours);
  options.on_launch = [&taken](Launch) { ++taken; };
  auto running = acquire(std::move(options));
  ASSERT_TRUE(running) << running.error();
  ASSERT_EQ(running->kind, Outcome::Kind::primary);
  // Opened to them after the guard took the directory: only the credentials stand in the way.
  ASSERT_EQ(::chmod(ours.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((ours / (std::string(kIdentifier) + ".sock")).c_str(), 0666), 0);

  Attacker attacker({.kind = Attack::Kind::launch, .directory = ours.string(),
                     .launch_message = encode_launch({{"tolvenmark", "--from-them"}, "/"})});
  ASSERT_TRUE(attacker.ready());
  ::usleep(300'000);
  EXPECT_EQ(attacker.stop(), 0) << "launches of the other user acknowledged";
  running->guard->release();
  EXPECT_EQ(taken, 0);
}

// The directory the guard is given must be ours and closed to others, and not a link.
TEST_F(AnotherUser, ADirectoryThatIsNotPrivatelyOursIsRefused) {
  const auto theirs = private_directory("theirs");
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  const auto open = private_directory("open");
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const auto ours = private_directory("ours");
  stdfs::create_directory_symlink(ours, shared_ / "link");
  for (const auto& directory : {theirs, open, shared_ / "link"}) {
    auto outcome = acquire(launch(directory));
    EXPECT_FALSE(outcome) << directory << " was used";
  }
  EXPECT_TRUE(acquire(launch(ours))) << "a private directory of ours serves";
}

}  // namespace
}  // namespace tolvenmark::single_instance
