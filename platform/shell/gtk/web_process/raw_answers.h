// The web process's end of raw answers (raw_answer_protocol.h).
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace tolvenmark::shell::gtk::raw_answer {

// Once per process: offers the take function to the bridge's isolated world of every main frame.
void attach_to_extension(WebKitWebExtension* extension);
// Holds the answers sent to `page` until its document takes them.
void attach_to_page(WebKitWebPage* page);

}  // namespace tolvenmark::shell::gtk::raw_answer
