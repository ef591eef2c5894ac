// What the main window shows where a load of the trainer site failed (offline, the site unreachable):
// a short notice of the client's own in the local pages' look, in place of the engine's page. It
// needs nothing fetched and runs no script; the connection's watchdog then leads to the help page.
#pragma once

#include <string>
#include <string_view>

namespace tolvenmark::windows {

// The notice as one HTML document, with the local pages' style sheet in it.
std::string failed_load_notice(std::string_view style_sheet);

}  // namespace tolvenmark::windows
