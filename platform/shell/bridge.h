// The road of one page command, shared by every backend so that the admission check, the argument
// errors and the answers behave the same in the real and the simulated shell:
//
//   1. the call is local when the top-level page is on the local page origin;
//   2. the program's CommandGate admits it, or it is rejected with refusal_text (nothing else runs);
//   3. the argument object is parsed (channels included);
//   4. the command handler takes it, or it is rejected with not_found_text.
//
// A backend only establishes the caller (window label and the top-level page's URL, never a frame's)
// and carries the answers to the page through its InvokeReply.
#pragma once

#include <memory>
#include <string>

#include "platform/shell/app.h"
#include "platform/shell/command.h"

namespace tolvenmark::shell {

struct InvokeRequest {
  std::string command;
  std::string args_json;  // the page's argument object as JSON text
  CommandOrigin origin;   // `local` is worked out here from page_url
};

// Call on the main thread.
void handle_invoke(App& app, const CommandHandler& handler, std::shared_ptr<WebviewWindow> caller,
                   InvokeRequest request, std::shared_ptr<InvokeReply> reply);

}  // namespace tolvenmark::shell
