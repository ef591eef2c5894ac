// GCC's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every edge; libFuzzer's
// runtime no longer counts those calls itself (it reads clang's inline 8-bit counters). The fuzzing
// build links every program with --wrap=__sanitizer_cov_trace_pc, which sends those calls here: each
// caller's address is hashed into a table of 8-bit counters that is handed to libFuzzer as if the
// compiler had made it. The comparisons (trace-cmp) go to libFuzzer directly.
#include <cstddef>
#include <cstdint>

// Weak: a program of the build that is no fuzz target has no libFuzzer, and counts for nobody.
extern "C" __attribute__((weak)) void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 14;
std::uint8_t counters[kCounters];

__attribute__((constructor)) void register_counters() {
  if (__sanitizer_cov_8bit_counters_init) __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
}

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  pc *= 0x9E3779B97F4A7C15ull;
  ++counters[(pc >> 40) & (kCounters - 1)];
}
