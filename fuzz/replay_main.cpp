// Replays inputs through a fuzz target without the fuzzing engine: each argument is a file, or a
// directory whose files (recursively, in name order) are replayed. A crash or a sanitizer report
// ends the run with a failure; ctest runs every target's corpus and regression inputs this way.
//
//   fuzz_url_pattern_replay --time-limit-per-input=5 corpus/url_pattern regressions/url_pattern
//
// Each input must finish within the time limit (seconds; none without the option): an input kept
// because it once took exponential time would otherwise hang the run, or pass slowly unnoticed,
// when that comes back. An input past its limit ends the run at once with a failure that names it.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimeLimitOption = "--time-limit-per-input=";

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  return files;
}

// Watches the input being replayed from a thread of its own: the target's thread may be stuck in a
// loop that nothing inside it can interrupt.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void begin(const std::filesystem::path& input) {
    std::lock_guard lock(mutex_);
    input_ = input.string();
    deadline_ = Clock::now() + limit_;
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (!deadline_) {
        changed_.wait(lock);
        continue;
      }
      const auto deadline = *deadline_;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ == deadline) {
        std::fprintf(stderr, "input %s ran past its time limit of %lld ms\n", input_.c_str(),
                     static_cast<long long>(limit_.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> deadline_;
  std::string input_;
  bool done_ = false;
  std::thread thread_;
};

std::optional<std::chrono::milliseconds> parse_time_limit(std::string_view seconds) {
  double value = 0;
  const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
  if (error != std::errc{} || end != seconds.data() + seconds.size() || !(value > 0)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(value * 1000));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  std::optional<Watchdog> watchdog;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(kTimeLimitOption)) {
      const auto limit = parse_time_limit(argument.substr(kTimeLimitOption.size()));
      if (!limit) {
        std::fprintf(stderr, "not a time limit in seconds: %s\n", argv[i]);
        return 1;
      }
      watchdog.emplace(*limit);
      continue;
    }
    if (!std::filesystem::exists(argument)) {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 1;
    }
    for (auto& file : inputs_of(argument)) inputs.push_back(std::move(file));
  }

  Clock::duration slowest{};
  std::filesystem::path slowest_input;
  for (const auto& file : inputs) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (watchdog) watchdog->begin(file);
    const auto started = Clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto took = Clock::now() - started;
    if (watchdog) watchdog->end();
    if (took > slowest) {
      slowest = took;
      slowest_input = file;
    }
  }
  std::printf("replayed %zu inputs; the slowest took %lld ms (%s)\n", inputs.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
              slowest_input.filename().c_str());
  return inputs.empty() ? 1 : 0;
}
