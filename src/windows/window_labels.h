// The labels of the program's windows, the one name of each: the capability table, the handlers,
// the windows themselves and the tests all say which window they mean through these.
#pragma once

#include <string_view>

namespace tolvenmark::windows {

// The trainer's window: the start page, the trainer site, the connection help page.
inline constexpr std::string_view kMainWindow = "main";
// The map library window, on the local page "library.html".
inline constexpr std::string_view kLibraryWindow = "library";

}  // namespace tolvenmark::windows
