// Weak stand-ins for libFuzzer's comparison callbacks (-fsanitize-coverage=trace-cmp), for the
// programs of the fuzzing build that are no fuzz target (the build's own generators). A fuzz
// target links libFuzzer, whose definitions take their place where it has them.
#include <cstdint>

#define TM_WEAK extern "C" __attribute__((weak, no_sanitize_coverage))
TM_WEAK void __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
TM_WEAK void __sanitizer_cov_trace_cmp2(std::uint16_t, std::uint16_t) {}
TM_WEAK void __sanitizer_cov_trace_cmp4(std::uint32_t, std::uint32_t) {}
TM_WEAK void __sanitizer_cov_trace_cmp8(std::uint64_t, std::uint64_t) {}
TM_WEAK void __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
TM_WEAK void __sanitizer_cov_trace_const_cmp2(std::uint16_t, std::uint16_t) {}
TM_WEAK void __sanitizer_cov_trace_const_cmp4(std::uint32_t, std::uint32_t) {}
TM_WEAK void __sanitizer_cov_trace_const_cmp8(std::uint64_t, std::uint64_t) {}
TM_WEAK void __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t*) {}
// GCC also reports floating-point comparisons, which libFuzzer has no callbacks for.
TM_WEAK void __sanitizer_cov_trace_cmpf(float, float) {}
TM_WEAK void __sanitizer_cov_trace_cmpd(double, double) {}
