/*
 * Carries one page command through admission, argument parsing and the handler, with every answer
 * going through one shared ReplyRoute.
 */
#include "platform/shell/bridge.h"

#include "platform/shell/admission.h"
#include "platform/shell/origins.h"
#include "platform/shell/reply_route.h"

namespace tolvenmark::shell {

void handle_invoke(App& app, const CommandHandler& handler, std::shared_ptr<WebviewWindow> caller,
                   InvokeRequest request, std::shared_ptr<InvokeReply> reply) {
  // The route holds the main loop, the reply and the command name; it is shared by the Answer and
  // by any channels parsed from the arguments.
  auto route = std::make_shared<detail::ReplyRoute>();
  route->main_loop = app.post_target();
  route->reply = std::move(reply);
  route->command = request.command;

  // local is worked out here, replacing what the backend set, before the gate sees the origin.
  request.origin.local = is_local_page_url(request.origin.page_url);
  const auto& gate = app.context().gate;
  // When no gate is set, every call is refused.
  if (!gate || !gate->admits(request.command, request.origin)) {
    Answer(route).reject_text(refusal_text(request.command));
    return;
  }

  auto args = CommandArgs::parse(request.command, request.args_json, route);
  if (!args) {
    Answer(route).reject_text(args.error());
    return;
  }

  CommandCall call{
      .name = std::move(request.command),
      .args = std::move(*args),
      .webview = std::move(caller),
      .origin = std::move(request.origin),
      .answer = Answer(route),
  };
  bool handled = handler && handler(app, call);
  // An answer the handler already gave stands. If the handler claimed the call but left it
  // unanswered, the Answer still held in call rejects it with the no-answer text when call is
  // destroyed.
  if (!handled && call.answer.pending()) call.answer.reject_text(not_found_text(call.name));
}

}  // namespace tolvenmark::shell
