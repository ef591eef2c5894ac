// Whether this program replays inputs (the ctest programs, built with replay_main.cpp) rather than
// fuzzing them. A target whose first byte picks one of several ways to read the rest takes every
// way when replaying, so each kept input is checked every way on every test run.
#pragma once

namespace tolvenmark::fuzz {

#ifdef TM_FUZZ_REPLAY
inline constexpr bool kReplay = true;
#else
inline constexpr bool kReplay = false;
#endif

}  // namespace tolvenmark::fuzz
