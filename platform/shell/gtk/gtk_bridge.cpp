// The native side of the page bridge: a page's call arrives as a script message, its answers and
// channel messages go back into the isolated world; script evaluation in the main frame.
#include <gio/gunixfdlist.h>


#include "platform/json/value.h"
#include "platform/shell/admission.h"
#include "platform/shell/bridge.h"
#include "platform/shell/gtk/bridge_scripts.h"
#include "platform/shell/gtk/gtk_window.h"
#include "platform/shell/gtk/web_process/raw_answer_protocol.h"
#include "platform/shell/origins.h"
#include "platform/url/url.h"

namespace tolvenmark::shell::gtk {

namespace {

// The origin a page's call is attributed to. The local page origin is a
// custom scheme, whose origin the URL standard calls opaque; the shell names it itself.
std::string page_origin(std::string_view url) {
  if (is_local_page_url(url)) return std::string(kLocalPageOrigin);
  auto parsed = url::parse(url);
  if (!parsed) return "null";
  return parsed->origin().serialize();
}

// The page side of one invoke: the script message's reply, answered once.
class GtkInvokeReply final : public InvokeReply {
 public:
  GtkInvokeReply(std::weak_ptr<GtkShellWindow> window, WebKitScriptMessageReply* reply, std::string origin,
                 std::uint64_t generation)
      : window_(std::move(window)),
        reply_(webkit_script_message_reply_ref(reply)),
        origin_(std::move(origin)),
        generation_(generation) {}
  ~GtkInvokeReply() override { webkit_script_message_reply_unref(reply_); }

  void resolve_json(std::string json) override { send(std::string(1, kReplyJson) + json); }
  void reject_json(std::string json) override { send(std::string(1, kReplyError) + json); }
  // The memory file goes first, as a message of its own to the page's process; the reply that names
  // it follows on the same connection, so the file is there when the document asks for it.
  void resolve_bytes(SealedBytes bytes) override {
    auto window = window_.lock();
    std::optional<std::uint64_t> token;
    if (window) token = window->send_raw_answer(generation_, bytes);
    if (!token) {
      reject_json(json_string(kRawAnswerUnreadable));
      return;
    }
    send(std::string(1, kReplyBytes) + std::to_string(*token));
  }
  void channel_message(std::uint64_t channel_id, std::string json) override {
    if (auto window = window_.lock()) window->deliver_channel_message(generation_, channel_id, json);
  }

 private:
  // Every answer travels as the reply's error text, which the isolated world decodes like a value.
  // A reply value would have to be a script value of the engine's own context in this process, the
  // one it reads the value in when the reply is sent; that context is replaced after a few idle
  // seconds, so a call answered later has no value it could be made in. A value of another context
  // is read by the engine in the wrong script engine, and that engine's end then crashed this
  // process. The error text is plain text: no script value of this process is involved.
  void send(const std::string& text) { webkit_script_message_reply_return_error_message(reply_, text.c_str()); }

  std::weak_ptr<GtkShellWindow> window_;
  WebKitScriptMessageReply* reply_;
  std::string origin_;
  std::uint64_t generation_;
};

struct EvalData {
  std::weak_ptr<GtkShellWindow> window;
  ScriptResultHandler handler;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalData> eval(static_cast<EvalData*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string json = "null";
  if (value) {
    if (char* text = jsc_value_to_json(value, 0)) {
      json = text;
      g_free(text);
    }
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  auto window = eval->window.lock();
  // The webview closed first: the handler is dropped without being called.
  if (!window || !window->alive()) return;
  eval->handler(std::move(json));
}

}  // namespace

Result<void> GtkShellWindow::eval(std::string script, ScriptResultHandler on_result) {
  return request([script = std::move(script), on_result = std::move(on_result)](GtkShellWindow& w) mutable
                 -> Result<void> {
    auto* data = new EvalData{w.weak_from_this(), std::move(on_result)};
    webkit_web_view_evaluate_javascript(w.view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_eval_done, data);
    return {};
  });
}

std::optional<std::uint64_t> GtkShellWindow::send_raw_answer(std::uint64_t generation, const SealedBytes& bytes) {
  if (!alive() || generation != document_generation_) return std::nullopt;
  SealedBytes empty;
  const SealedBytes* sent = &bytes;
  // An answer without a file is an empty one: the page's process takes only a sealed file.
  if (bytes.descriptor() < 0) {
    auto made = SealedBytes::copy_of({});
    if (!made) return std::nullopt;
    empty = std::move(*made);
    sent = &empty;
  }
  GUnixFDList* descriptors = g_unix_fd_list_new();
  const bool added = g_unix_fd_list_append(descriptors, sent->descriptor(), nullptr) >= 0;  // a copy of it
  if (!added) {
    g_object_unref(descriptors);
    return std::nullopt;
  }
  const std::uint64_t token = ++last_raw_answer_;
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      raw_answer::kMessageName,
      g_variant_new(raw_answer::kParameterType, static_cast<guint64>(token), static_cast<guint64>(sent->size())),
      descriptors);
  g_object_unref(descriptors);
  webkit_web_view_send_message_to_page(view_, message, nullptr, nullptr, nullptr);
  return token;
}

void GtkShellWindow::deliver_channel_message(std::uint64_t generation, std::uint64_t channel_id,
                                             const std::string& json) {
  // A message for a document that has since been replaced would reach another page's channel.
  if (!alive() || generation != document_generation_) return;
  auto script = channel_message_script(channel_id, json);
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

// A document the replacement of alert and confirm has not reached (a frame made by script before
// any of its own content loaded): its dialogs show nothing either, and confirm answers no.
gboolean GtkShellWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    default: return FALSE;
  }
}

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->alive()) return FALSE;
  std::string text;
  if (char* json = jsc_value_to_json(message, 0)) {
    text = json;
    g_free(json);
  }
  auto parsed = json::parse_value(text);
  std::string command, args, claimed_page;
  if (parsed && parsed->is_object() && parsed->value("command", json::Value()).is_string() &&
      parsed->value("args", json::Value()).is_string() && parsed->value("page", json::Value()).is_string()) {
    command = (*parsed)["command"].get<std::string>();
    args = (*parsed)["args"].get<std::string>();
    claimed_page = (*parsed)["page"].get<std::string>();
  }
  const std::string page_url = uri_of(self->view_);
  const std::string origin = page_origin(page_url);
  auto answer = std::make_shared<GtkInvokeReply>(self->weak_from_this(), reply, origin, self->document_generation_);
  // The sender is the top document of this webview (the bridge lives only there), but a call sent
  // just before a navigation commits arrives when the webview already reports the next page: such
  // a call is refused rather than admitted for the wrong page.
  if (command.empty() || origin == "null" || page_origin(claimed_page) != origin) {
    answer->reject_json(json_string(refusal_text(command)));
    return TRUE;
  }
  InvokeRequest request{.command = std::move(command),
                        .args_json = std::move(args),
                        .origin = {.window_label = self->label_, .webview_label = self->label_, .page_url = page_url}};
  handle_invoke(self->app_, self->app_.builder().command_handler(), self->shared_from_this(), std::move(request),
                std::move(answer));
  return TRUE;
}

}  // namespace tolvenmark::shell::gtk
