// How many URLs a page may have handed to the default browser without a user's gesture: a few a
// second, as a browser limits a page's pop-ups. Without it a page's script makes every refused
// navigation (about 150 a second) a browser window. The one hand-off a user's click or key started
// (the shell tells a gesture with the first request of it only) is not limited, nor counted.
//
//   HandOffLimit limit;
//   if (limit.admit(clock.now_steady())) open_in_browser(url); else ++dropped;
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "platform/clock/clock.h"

namespace tolvenmark::windows {

class HandOffLimit {
 public:
  // At most this many hand-offs without a gesture within any one span.
  static constexpr std::size_t kPerSpan = 3;
  static constexpr clock::SteadyDuration kSpan = std::chrono::seconds(1);

  // Whether a hand-off without a gesture at `now` may go; one that may is counted.
  bool admit(clock::SteadyTime now);

 private:
  // The times of the latest admitted hand-offs, oldest first once the ring is full.
  std::array<clock::SteadyTime, kPerSpan> admitted_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

}  // namespace tolvenmark::windows
