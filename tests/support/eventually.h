// Waiting in real time for a state that another thread or process brings about, where the test
// cannot be told of it: the condition is polled until it holds or the deadline passes. The deadline
// is generous, since a loaded machine may take seconds where an idle one takes milliseconds.
//
//   ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(marker); })) << "never written";
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolvenmark::test {

inline constexpr std::chrono::milliseconds kPatience{20'000};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tolvenmark::test
