// An answer's ArrayBuffer over the answer's sealed memory file itself: a private mapping of the
// file placed in the script engine's own region for buffer contents (its "primitive cage"), which
// is the only memory the engine accepts a buffer over in the web process. Such a buffer is the
// page's like any other: it can write into it (the written pages are copied on write, the file
// never changes) and move it to another world or a worker. The page then holds the very pages the
// UI process wrote and checked, with no copy and no fresh memory: on the virtual machines this
// runs on, faulting in a fresh 53 MB buffer costs 200 ms and more.
//
// The engine publishes no call for memory in that region; its own allocator's entry points for
// whole pages there are looked up by name once, and only on an engine version whose end-to-end runs
// passed on this road (verified_engines.h). Elsewhere, where the entry points are missing, or when a
// mapping fails, the answer is read into a buffer of the engine's making instead.
#pragma once

#include <cstdint>

#include <jsc/jsc.h>

namespace tolvenmark::shell::gtk::raw_answer {

// Whether the engine's region may be had here: a verified engine version with the entry points.
bool engine_buffers_available();
// A buffer of `size` (> 0) bytes over the sealed memory file `fd`, as a value of `context`;
// nullptr when the region's pages or the mapping could not be had. The descriptor stays the
// caller's. Main thread only; the buffer's memory is given back on whichever thread the engine
// lets it go.
JSCValue* engine_buffer_from(JSCContext* context, int fd, std::uint64_t size);

}  // namespace tolvenmark::shell::gtk::raw_answer
