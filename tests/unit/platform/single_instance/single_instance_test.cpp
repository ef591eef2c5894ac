#include "platform/single_instance/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace tolvenmark::single_instance {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "single-instance-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Options options(Launch self, LaunchHandler handler = {}) {
    return {.directory = dir_, .identifier = "com.example.app", .self = std::move(self),
            .on_launch = std::move(handler), .reach_timeout = std::chrono::milliseconds(1000)};
  }

  // Collects launches handed to the primary (the handler runs on the guard's thread).
  LaunchHandler collect() {
    return [this](Launch launch) {
      std::lock_guard lock(mutex_);
      launches_.push_back(std::move(launch));
      changed_.notify_all();
    };
  }
  std::vector<Launch> wait_for_launches(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return launches_.size() >= count; });
    return launches_;
  }

  // A client of the running instance's socket that stays connected until the test ends.
  int connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{.tv_sec = 2, .tv_usec = 0};  // a full backlog fails the connect instead of holding it
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto path = (dir_ / "com.example.app.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
  }

  std::filesystem::path root_;  // what the test made; dir_ may lie below it
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Launch> launches_;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirst) {
  auto first = acquire(options({{"tolvenmark"}, "/"}, collect()));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->kind, Outcome::Kind::primary);

  const Launch second_launch{{"tolvenmark", "--flag", "ünïcode arg", ""}, "/home/user/some dir"};
  auto second = acquire(options(second_launch));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->kind, Outcome::Kind::handed_over);
  EXPECT_EQ(second->guard, nullptr);

  auto launches = wait_for_launches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], second_launch);
}

// A socket's path is limited to 107 bytes; a runtime directory below a long home directory is longer.
TEST_F(SingleInstanceTest, ARuntimeDirectoryOfAnyDepthServes) {
  dir_ /= std::string(60, 'h') + "/" + std::string(60, 'o') + "/.cache/com.tolvenmark.desktop/runtime";
  std::filesystem::create_directories(dir_);
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  ASSERT_GT((dir_ / "com.example.app.sock").string().size(), 200u);

  auto first = acquire(options({{"tolvenmark"}, "/"}, collect()));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->kind, Outcome::Kind::primary);
  auto second = acquire(options({{"tolvenmark", "again"}, "/"}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->kind, Outcome::Kind::handed_over) << second->detail;
  auto launches = wait_for_launches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{"tolvenmark", "again"}));
}

// Peers that connect and then stall, each in its own way, and more of them than are served at once:
// a launch that comes after them is still taken by the running instance.
TEST_F(SingleInstanceTest, StalledPeersDoNotKeepALaunchFromTheRunningInstance) {
  auto first = acquire(options({}, collect()));
  ASSERT_TRUE(first) << first.error();
  const std::string whole = encode_launch({{"stalled"}, "/"});
  const std::vector<std::string> stalls = {
      "",                        // sends nothing
      whole.substr(0, 2),        // half a length
      whole.substr(0, 4),        // a length and no message
      whole.substr(0, 10),       // part of the message
  };
  std::vector<int> stalled;
  for (int round = 0; round < 6; ++round) {
    for (const auto& sent : stalls) {
      stalled.push_back(connect_raw());
      if (!sent.empty()) {
        ASSERT_GT(::send(stalled.back(), sent.data(), sent.size(), MSG_NOSIGNAL), 0);
      }
    }
  }

  auto second = acquire(options({{"after the stalled ones"}, "/"}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->kind, Outcome::Kind::handed_over) << second->detail;
  auto launches = wait_for_launches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].arguments, std::vector<std::string>{"after the stalled ones"});
  for (int fd : stalled) ::close(fd);
}

// The running instance ends while a later launch waits for its answer: that launch runs guarded
// as the new running instance, and the one after it is handed over to it.
TEST_F(SingleInstanceTest, ALaunchWaitingOnAnEndingInstanceBecomesTheRunningInstance) {
  auto first = acquire(options({}));
  ASSERT_TRUE(first);
  std::filesystem::remove(dir_ / "com.example.app.sock");  // holds the lock, answers nobody
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    first->guard->release();
  });
  auto o = options({}, collect());
  o.reach_timeout = std::chrono::seconds(10);
  auto second = acquire(std::move(o));
  ending.join();
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->kind, Outcome::Kind::primary) << second->detail;
  auto third = acquire(options({{"third"}, "/"}));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->kind, Outcome::Kind::handed_over) << third->detail;
  EXPECT_EQ(wait_for_launches(1).size(), 1u);
}

TEST_F(SingleInstanceTest, ReleasingTheGuardLetsTheNextLaunchBePrimary) {
  auto first = acquire(options({}));
  ASSERT_TRUE(first);
  first->guard->release();
  auto next = acquire(options({}));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->kind, Outcome::Kind::primary);
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedInstanceIsReplaced) {
  std::ofstream(dir_ / "com.example.app.sock") << "stale";
  auto first = acquire(options({}, collect()));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->kind, Outcome::Kind::primary);
  auto second = acquire(options({{"x"}, "/"}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Outcome::Kind::handed_over);
  EXPECT_EQ(wait_for_launches(1).size(), 1u);
}

TEST_F(SingleInstanceTest, AnInstanceThatHoldsTheLockButDoesNotAnswerIsUnreachable) {
  auto first = acquire(options({}));
  ASSERT_TRUE(first);
  // The running instance's socket is gone (removed by hand): the launch goes on as an ordinary one.
  std::filesystem::remove(dir_ / "com.example.app.sock");
  auto second = acquire(options({}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Outcome::Kind::unreachable);
  EXPECT_FALSE(second->detail.empty());
}

TEST_F(SingleInstanceTest, GarbageOnTheSocketIsIgnoredAndTheGuardKeepsServing) {
  auto first = acquire(options({}, collect()));
  ASSERT_TRUE(first);
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto path = (dir_ / "com.example.app.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char junk[] = "\xff\xff\xff\xff and more";  // claims a 4 GiB message
    ASSERT_GT(::send(fd, junk, sizeof junk, MSG_NOSIGNAL), 0);
    ::close(fd);
  }
  auto second = acquire(options({{"after"}, "/"}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Outcome::Kind::handed_over);
  auto launches = wait_for_launches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].arguments, std::vector<std::string>{"after"});
}

TEST_F(SingleInstanceTest, AMissingDirectoryFails) {
  auto o = options({});
  o.directory = dir_ / "missing";
  EXPECT_FALSE(acquire(std::move(o)));
}

TEST(LaunchMessage, RefusesWhatIsNotALaunch) {
  const char* bad[] = {"", "[]", "{}", R"({"arguments":"a","workingDirectory":"/"})",
                       R"({"arguments":[1],"workingDirectory":"/"})", R"({"arguments":[]})"};
  for (const char* text : bad) EXPECT_FALSE(decode_launch(text)) << text;
  auto framed = encode_launch({{"a"}, "/w"});
  auto decoded = decode_launch(std::string_view(framed).substr(4));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->working_directory, "/w");
}

}  // namespace
}  // namespace tolvenmark::single_instance
