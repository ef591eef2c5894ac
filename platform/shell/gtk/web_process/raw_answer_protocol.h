// How a raw answer reaches the page's process: the UI process sends the page a user message of
// the engine's own with the answer's sealed memory file as its one descriptor and (token, size) as
// its parameters, then answers the page's call with "B" and the token. The web process holds the
// file and gives the bridge's isolated world, and only it, the functions to take it with.
#pragma once

#include <cstddef>

namespace tolvenmark::shell::gtk::raw_answer {

inline constexpr const char* kMessageName = "tolvenmark-raw-answer";
inline constexpr const char* kParameterType = "(tt)";  // token, size in bytes
// The isolated world's globals: size(token) → bytes, or -1 when the answer is not held;
// read(token, offset, piece) → the count read into the Uint8Array piece, or -1. The answer is let
// go once read to its end.
inline constexpr const char* kSizeFunction = "__tolvenmarkRawAnswerSize";
inline constexpr const char* kReadFunction = "__tolvenmarkReadRawAnswer";
// take(token) → the whole answer as an ArrayBuffer over its file, which lets the answer go; or
// null, when it is not held or its file could not be mapped (then it is still held, and the world
// reads it through size and read). Offered only where the engine's memory for it may be had
// (engine_buffer.h); elsewhere the world reads through size and read.
inline constexpr const char* kTakeFunction = "__tolvenmarkTakeRawAnswer";
// The piece the isolated world reads through: small enough to stay in the processor's cache
// between the read into it and the copy out of it.
inline constexpr std::size_t kReadPiece = 1 << 20;
// Answers the page's process holds for a page before its document takes them (at most four loads
// run at once); the oldest goes first.
inline constexpr std::size_t kMaxHeld = 8;

}  // namespace tolvenmark::shell::gtk::raw_answer
