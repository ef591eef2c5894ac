// The process's own lines on standard error and its one way of ending.
//
// Every line the program writes for the person running it goes through stderr_line: one write per
// line, so that lines from two threads never mix inside a line, and the same stream for every part.
// end_process is the only place the process ends: the caller runs its clean-up first (once); the
// buffered output is flushed, and the destructors of static objects are not run, as threads of the
// runtime and of the desktop shell may still be using them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolvenmark {

inline void stderr_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

[[noreturn]] inline void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tolvenmark
