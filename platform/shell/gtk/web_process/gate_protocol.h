// What the web process asks the window before the main frame's document request leaves, and the
// answer. One question per line, "<page id> <kind> <url>\n"; one answer line, "1\n" (send it) or
// "0\n" (cancel it). Questions and answers keep their order on one connection.
#pragma once

#include <cstddef>

namespace tolvenmark::shell::gtk::gate {

// The first request of a main-frame load, or the next hop of its redirect chain.
inline constexpr char kStart = 's';
inline constexpr char kRedirect = 'r';
inline constexpr char kSend = '1';
inline constexpr char kCancel = '0';
// What a cancelled request is sent to instead: a URL of a scheme nothing serves, so the load fails
// without a byte leaving and the shown document stays. (A request the extension drops outright
// would be replaced by an empty document.)
inline constexpr const char* kRefusedUri = "tolvenmark-refused:navigation";
// A question longer than this is never asked: its request is cancelled.
inline constexpr std::size_t kMaxQuestion = 4 * 1024 * 1024;
// The name of the environment variable that points test programs outside the installation layout
// at the built extension's directory.
inline constexpr const char* kDirectoryVariable = "TOLVENMARK_WEB_PROCESS_DIR";

}  // namespace tolvenmark::shell::gtk::gate
