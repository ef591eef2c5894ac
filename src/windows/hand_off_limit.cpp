#include "src/windows/hand_off_limit.h"

namespace tolvenmark::windows {

bool HandOffLimit::admit(clock::SteadyTime now) {
  // Full, and the oldest of the last kPerSpan is less than a span ago: this one would be one too many.
  if (count_ == kPerSpan && now - admitted_[next_] < kSpan) return false;
  admitted_[next_] = now;
  next_ = (next_ + 1) % kPerSpan;
  if (count_ < kPerSpan) ++count_;
  return true;
}

}  // namespace tolvenmark::windows
