// The shell's fixed names: the origin it serves the local pages on, the origin of its IPC bridge
// and the page globals of the bridge. Both backends use these, so a URL made from them is exactly
// the URL the shell loads.
#pragma once

#include <string_view>

namespace tolvenmark::shell {

// The local page origin. A secure custom scheme rather than http: nothing on the network or in
// another program can answer for it. A local page's URL is kLocalPageRoot followed by its file name.
inline constexpr std::string_view kLocalPageOrigin = "tolvenmark://localhost";
inline constexpr std::string_view kLocalPageRoot = "tolvenmark://localhost/";

// The IPC bridge: the "ipc" scheme carries page commands and raw answers where the backend fetches
// them (the local pages' policy lets pages connect to it), and kIpcOrigin names the same host as an
// http origin for engines that cannot connect to a custom scheme.
inline constexpr std::string_view kIpcSchemeSource = "ipc:";
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// Page globals of the bridge (platform/shell/page-bridge.md).
inline constexpr std::string_view kPresenceMarker = "__TOLVENMARK_NATIVE__";
inline constexpr std::string_view kBridgeGlobal = "__TOLVENMARK_IPC__";
// The key a progress channel serialises under in an argument object: {"__tolvenmarkChannel": ID}.
inline constexpr std::string_view kChannelKey = "__tolvenmarkChannel";

// The shell's own commands behind window.alert and window.confirm. No page is granted them, so
// alert shows nothing and confirm's promise rejects.
inline constexpr std::string_view kDialogMessageCommand = "dialog:message";
inline constexpr std::string_view kDialogConfirmCommand = "dialog:confirm";

// True when a page URL (as the browser serialises it) is on the local page origin.
bool is_local_page_url(std::string_view url);

}  // namespace tolvenmark::shell
