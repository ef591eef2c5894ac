// A busy flag held for one run of a task: taken with an exchange, so only one run holds it, and
// cleared by done() or at the end of the guard's scope, so a task torn down mid-way cannot leave
// it set.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace tolvenmark {

class FlagGuard {
 public:
  // Sets the flag and hands out its guard; empty when the flag was set already, which then stays
  // with the run that holds it.
  static std::optional<FlagGuard> take(std::atomic<bool>& flag) {
    if (flag.exchange(true)) return std::nullopt;
    return FlagGuard(flag);
  }

  FlagGuard(FlagGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlagGuard& operator=(FlagGuard&&) = delete;
  ~FlagGuard() { done(); }

  // Clears the flag now, for example before the answer goes out, so that the next run may start
  // as soon as the answer is seen.
  void done() {
    if (flag_) std::exchange(flag_, nullptr)->store(false);
  }

 private:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

}  // namespace tolvenmark
