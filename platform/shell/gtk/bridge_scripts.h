// The page side of the IPC bridge on WebKit (platform/shell/page-bridge.md).
//
// The native message handler is registered in an isolated script world of the top frame only, so
// no frame and no page script can post to it directly. A relay in the page world (also top frame
// only) defines the page globals and talks to the isolated world through DOM events on the top
// document, which a frame of another origin cannot reach:
//
//   page world                         isolated world                      native
//   invoke() --"tolvenmark-ipc-request"--> postMessage({command,args,page}) --> admission, handler
//            <--"tolvenmark-ipc-answer"--- reply "J<json>" / "E<json>" (as the reply's error text)
//            <--window message-------------- reply "B<token>": raw bytes, the answer's sealed
//                                          memory file that the web process holds
//                                          (web_process/raw_answers.cpp) taken as a buffer over
//                                          it, or read from it into a buffer of this world, then
//                                          moved by transfer
//            <--"tolvenmark-ipc-channel"-- channel_message_script(): progress, in order
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvenmark::shell::gtk {

inline constexpr const char* kBridgeWorld = "tolvenmark-bridge";
inline constexpr const char* kBridgeHandler = "tolvenmark";
// Tells the shell, before the engine asks for a decision, that the top document is about to navigate.
inline constexpr const char* kNavigationHandler = "tolvenmark-navigation";

// Prefixes of the reply text the isolated world decodes.
inline constexpr char kReplyJson = 'J';
inline constexpr char kReplyError = 'E';
inline constexpr char kReplyBytes = 'B';
// The key that marks the window message carrying a raw answer's buffer.
inline constexpr const char* kRawAnswerKey = "__tolvenmarkRawAnswer";

// Page world, document start: the presence marker, invoke and Channel.
std::string_view page_relay_script();
// Isolated world, document start: forwards requests to the native handler and answers back.
std::string_view isolated_bridge_script();
// Page world of every frame, after the relay: window.alert and window.confirm through the dialog
// service's commands (refused at once in a frame, which has no bridge).
std::string dialog_replacement_script();
// Isolated world, top frame: a followed link or a submitted form of the top document names its
// destination to kNavigationHandler first, so that the navigation is known as the top document's.
std::string_view navigation_announcer_script();
// Isolated world: delivers one channel message (its JSON text) to the page.
std::string channel_message_script(std::uint64_t channel_id, std::string_view json);

}  // namespace tolvenmark::shell::gtk
