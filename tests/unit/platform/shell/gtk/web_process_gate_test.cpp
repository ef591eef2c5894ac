#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/gtk/web_process/gate_client.h"
#include "platform/shell/gtk/web_process/gate_protocol.h"
#include "platform/shell/gtk/web_process_gate.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark::shell::gtk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_un path_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

// A directory of the test's user that nobody else may enter, as the runtime directory is.
struct PrivateDir : test::TempDir {
  PrivateDir() : TempDir("tm-gate-") { std::filesystem::permissions(path(), std::filesystem::perms::owner_all); }
};

// A peer of the gate that does what a web process should not: a non-blocking socket the test
// drives by hand.
struct Peer {
  int fd = -1;
  std::string received;
  bool closed = false;  // the gate hung up

  explicit Peer(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto address = path_address(path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  // Sends what the socket takes now; false once the gate has hung up.
  std::size_t send_some(std::string_view bytes) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) closed = true;
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
  }
  void read_some() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        received.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      return;
    }
  }
};

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = WebProcessGate::open(
        [this](std::uint64_t, DocumentRequest, const std::string& uri) {
          decided.push_back(uri);
          return uri.find("denied") == std::string::npos;
        },
        directory.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    gate = std::move(*opened);
  }

  // Runs the gate's main loop until `done` or the deadline; whether `done` came.
  template <typename Done>
  bool pump_until(Done done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {}
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  PrivateDir directory;
  std::vector<std::string> decided;
  std::unique_ptr<WebProcessGate> gate;
};

TEST_F(GateTest, ItsSocketLiesInItsDirectoryAndGoesWithTheGate) {
  EXPECT_EQ(std::filesystem::path(gate->path()).parent_path(), directory.path());
  EXPECT_TRUE(std::filesystem::is_socket(gate->path()));
  gate.reset();
  EXPECT_TRUE(test::names_in(directory.path()).empty()) << "the socket stays behind";
}

TEST_F(GateTest, AQuestionCutOffByItsPeerIsNotDecided) {
  Peer peer(gate->path());
  const std::string bytes = "7 s http://site/whole\n7 s http://site/cut-off-page";
  ASSERT_EQ(peer.send_some(bytes), bytes.size());
  ::shutdown(peer.fd, SHUT_WR);  // the web process dies mid-question
  ASSERT_TRUE(pump_until([&] {
    peer.read_some();
    return peer.closed;
  }));
  EXPECT_EQ(decided, std::vector<std::string>{"http://site/whole"});
  EXPECT_EQ(peer.received, "1\n");
}

TEST_F(GateTest, ALineLongerThanAnyQuestionIsNotBufferedOnAndItsPeerIsDropped) {
  Peer peer(gate->path());
  const std::string chunk(64 * 1024, 'a');
  std::size_t sent = 0;
  const bool dropped = pump_until([&] {
    if (sent < 2 * gate::kMaxQuestion) sent += peer.send_some(chunk);
    peer.read_some();
    return peer.closed;
  });
  EXPECT_TRUE(dropped) << "still connected after " << sent << " bytes without a line feed";
  EXPECT_TRUE(decided.empty());
}

TEST_F(GateTest, ConnectionsBeyondTheBoundAreRefusedAndTheOthersStillAnswered) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::size_t i = 0; i < gate::kMaxConnections; ++i) {
    peers.push_back(std::make_unique<Peer>(gate->path()));
    // Accepted in turn: each is answered before the next connects.
    ASSERT_GT(peers.back()->send_some("1 s http://site/x\n"), 0u);
    ASSERT_TRUE(pump_until([&] {
      peers.back()->read_some();
      return peers.back()->received == "1\n";
    })) << "connection " << i;
  }
  Peer extra(gate->path());
  EXPECT_TRUE(pump_until([&] {
    extra.read_some();
    return extra.closed;
  })) << "a connection beyond the bound stays open";
  Peer& first = *peers.front();
  first.received.clear();
  ASSERT_GT(first.send_some("2 s http://site/denied\n"), 0u);
  EXPECT_TRUE(pump_until([&] {
    first.read_some();
    return first.received == "0\n";
  }));
  // A place freed is taken again.
  peers.pop_back();
  pump_until([] { return false; }, 200ms);
  Peer again(gate->path());
  ASSERT_GT(again.send_some("3 s http://site/y\n"), 0u);
  EXPECT_TRUE(pump_until([&] {
    again.read_some();
    return again.received == "1\n";
  }));
}

TEST_F(GateTest, APeerThatNeverReadsItsAnswersDoesNotHoldUpTheGate) {
  // Were the gate to block writing to the flooding peer, this whole test would stand still.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(100ms);
    if (!finished) {
      std::fprintf(stderr, "the gate stood still writing to a peer that does not read\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
  });
  Peer flood(gate->path());
  std::string questions;
  for (int i = 0; i < 1000; ++i) questions += "4 s http://site/flood\n";
  std::size_t offered = 0;
  pump_until([&] {
    if (!flood.closed) flood.send_some(questions);  // and never reads
    offered += questions.size();
    return flood.closed || offered > 64 * questions.size();
  });
  Peer asker(gate->path());
  ASSERT_GT(asker.send_some("5 s http://site/asked\n"), 0u);
  EXPECT_TRUE(pump_until([&] {
    asker.read_some();
    return asker.received == "1\n";
  }));
  finished = true;
  watchdog.join();
}

// The web process's end: a listening socket the test holds plays the gate.
class GateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name = (directory / "gate.sock").string();
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto address = path_address(name);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
  }
  void TearDown() override { ::close(listener); }

  // Every question that reached the gate, over all connections the client made.
  std::vector<std::string> questions() {
    std::vector<std::string> lines;
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) break;
      std::string text;
      char buffer[4096];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(fd);
      for (std::size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
        lines.push_back(text.substr(0, at));
      }
    }
    return lines;
  }

  PrivateDir directory;
  std::string name;
  int listener = -1;
};

TEST_F(GateClientTest, AnUnansweredQuestionIsAskedOnceAndItsRequestCancelled) {
  gate::GateClient client(name, 200);
  EXPECT_FALSE(client.ask(9, gate::kStart, "http://site/page"));
  EXPECT_EQ(questions(), std::vector<std::string>{"9 s http://site/page"});
}

TEST_F(GateClientTest, AConnectionTheGateHasClosedIsOpenedAgainForTheNextQuestion) {
  gate::GateClient client(name, 5000);
  std::atomic<bool> first_closed = false;
  std::thread gate_side([&] {
    auto accept_one = [&] {
      const auto deadline = Clock::now() + 5s;
      for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0 || Clock::now() > deadline) return fd;
        std::this_thread::sleep_for(1ms);
      }
    };
    auto answer_one = [](int fd, const char* answer) {
      char buffer[256];
      std::string line;
      while (line.find('\n') == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (got <= 0) return;
        line.append(buffer, static_cast<std::size_t>(got));
      }
      (void)::send(fd, answer, 2, MSG_NOSIGNAL);
    };
    const int first = accept_one();
    if (first < 0) return;
    answer_one(first, "1\n");
    ::close(first);  // the gate drops the connection between two questions
    first_closed = true;
    const int second = accept_one();
    if (second < 0) return;  // never asked again
    answer_one(second, "1\n");
    ::close(second);
  });
  EXPECT_TRUE(client.ask(1, gate::kStart, "http://site/one"));
  // The next question goes out only once the gate has closed the first connection.
  for (const auto deadline = Clock::now() + 20s; !first_closed && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(first_closed) << "the gate never answered the first question";
  EXPECT_TRUE(client.ask(1, gate::kStart, "http://site/two"));
  gate_side.join();
}

// A process of another user listens where the gate should be (its socket made in the user's
// directory, its listening done as that user) and would answer "send" to everything: the web
// process tells it nothing, not even the URL, and the request is cancelled. Needs root to run as
// another user.
TEST(GateClientPeer, AGateOfAnotherUserIsToldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  PrivateDir directory;
  const std::string path = (directory / "gate.sock").string();
  const auto address = path_address(path);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    // System calls only: the parent has threads.
    ::close(report[0]);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    // A listener's credentials are those of the process that listens.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::listen(listener, 4) != 0) ::_exit(4);
    (void)!::write(report[1], "R", 1);
    for (;;) {
      const int peer = ::accept(listener, nullptr, nullptr);
      char buffer[4096];
      for (ssize_t got; (got = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) {
        (void)!::write(report[1], buffer, static_cast<std::size_t>(got));
        (void)!::send(peer, "1\n", 2, MSG_NOSIGNAL);
      }
      ::close(peer);
    }
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);

  gate::GateClient client(path, 2000);
  EXPECT_FALSE(client.ask(3, gate::kStart, "http://site/private?token=secret"));
  std::this_thread::sleep_for(100ms);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  std::string told;
  char buffer[256];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
    told.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  EXPECT_EQ(told, "") << "the other user's process was told this";
}

// The gate listens only in a directory of this user that nobody else may enter: anywhere else
// another user could reach its socket, or put one of their own in its place.
TEST(GateDirectory, OnlyAPrivateDirectoryOfThisUserTakesTheGate) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& directory);
    bool taken;
    bool needs_root;
  };
  const Case cases[] = {
      {"a private directory", [](const fs::path&) {}, true, false},
      {"a directory others may enter",
       [](const fs::path& d) { fs::permissions(d, fs::perms::owner_all | fs::perms::others_exec); }, false, false},
      {"a link to a private directory",
       [](const fs::path& d) {
         fs::rename(d, d.string() + "-real");
         fs::create_directory_symlink(d.string() + "-real", d);
       },
       false, false},
      {"a file",
       [](const fs::path& d) {
         fs::remove(d);
         test::write_text(d, "");
       },
       false, false},
      {"a directory of another user", [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), 4242, 4242), 0); },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    PrivateDir top;
    const fs::path directory = top / "runtime";
    fs::create_directory(directory);
    fs::permissions(directory, fs::perms::owner_all);
    c.prepare(directory);
    auto gate =
        WebProcessGate::open([](std::uint64_t, DocumentRequest, const std::string&) { return true; }, directory);
    EXPECT_EQ(gate.has_value(), c.taken) << (gate ? gate.value()->path() : gate.error());
    std::size_t sockets = 0;
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) sockets += entry.is_socket();
    EXPECT_EQ(sockets, c.taken ? 1u : 0u);
  }
}

TEST(ComparableUri, EscapesOfUnreservedCharactersAreOneSpellingWithTheCharacters) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://site/%7Euser/", "http://site/~user/", true},
      {"http://site/%7euser/", "http://site/~user/", true},
      {"http://site/%41%2d%2E%5f", "http://site/A-._", true},
      {"http://site/a%2fb", "http://site/a%2Fb", true},
      {"http://site/a%2Fb", "http://site/a/b", false},
      {"http://site/a%20b", "http://site/a b", false},
      {"http://site/%zz%4", "http://site/%zz%4", true},
      {"http://site/%7E", "http://site/%7F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate::same_uri(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tolvenmark::shell::gtk
