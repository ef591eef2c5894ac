// One running instance per user and identifier. The first launch takes a lock file in the per-user
// runtime directory and listens on a Unix socket beside it; a later launch finds the lock taken,
// hands its arguments and working directory over the socket and is told to end.
//
//   auto outcome = single_instance::acquire({.directory = runtime_dir, .identifier = id,
//                                            .self = this_launch(), .on_launch = hand_to_main_thread});
//   if (outcome.kind == Outcome::Kind::handed_over) end_process(0);
//   keep(outcome.guard);   // primary: held for the life of the process
//
// The directory is opened once, not through a link, and must be this user's with mode 0700; the
// lock file and the socket are reached only through that descriptor, so a directory of any depth
// serves. Both ends of a hand-over check the other's credentials: the running instance listens only
// to processes of this user, and a later launch hands its arguments only to a listener of this user.
// The running instance serves later launches side by side, each for a short time at most, so one
// that stalls delays no other.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace tolvenmark::single_instance {

struct Launch {
  std::vector<std::string> arguments{};
  std::string working_directory{};
  friend bool operator==(const Launch&, const Launch&) = default;
};

// Called on the guard's own thread for each later launch.
using LaunchHandler = std::function<void(Launch launch)>;

struct Options {
  std::filesystem::path directory{};  // the per-user runtime directory
  std::string identifier{};           // names the lock file and the socket
  Launch self{};                      // what this launch hands over when another instance runs
  LaunchHandler on_launch{};
  // How long a later launch tries to reach the running instance (which may still be starting, or
  // be ending: once it has given up the lock, this launch becomes the running instance).
  std::chrono::milliseconds reach_timeout{2000};
};

class Guard {
 public:
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Stops listening and gives up the lock (before the process starts itself again).
  void release();

  struct State;
  explicit Guard(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

struct Outcome {
  enum class Kind {
    primary,      // this is the running instance; `guard` holds the lock
    handed_over,  // another instance runs and took this launch: end with code 0
    unreachable,  // another instance holds the lock but did not answer: run as an ordinary instance
  };
  Kind kind = Kind::primary;
  std::unique_ptr<Guard> guard{};
  std::string detail{};  // why the running instance could not be reached, or the lock not taken
};

// Fails only when the lock file or the socket cannot be set up at all (a missing directory, one
// that is a link, another user's or open to others, an identifier too long for a socket name); the
// caller then runs without a guard.
Result<Outcome> acquire(Options options);

// The wire form of a launch, for tests of the protocol: length-prefixed JSON.
std::string encode_launch(const Launch& launch);
Result<Launch> decode_launch(std::string_view payload);

}  // namespace tolvenmark::single_instance
