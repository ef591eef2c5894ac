/*
 * Builds the scripts that carry page commands between the page's script world and a second world
 * that can post to the engine's message handlers, plus a navigation announcer and alert/confirm
 * replacements. A call leaves the page relay as a tolvenmark-ipc-request document event; the
 * bridge posts it to the handler and answers with a tolvenmark-ipc-answer event, or posts a raw
 * buffer to the window. Channel messages reach the relay through channel_message_script,
 * window.__tolvenmarkChannelMessage and a tolvenmark-ipc-channel event. The three static scripts
 * are formatted once, on first use.
 */
#include "platform/shell/gtk/bridge_scripts.h"

#include <fmt/format.h>

#include "platform/shell/admission.h"
#include "platform/shell/command.h"
#include "platform/shell/gtk/web_process/raw_answer_protocol.h"
#include "platform/shell/origins.h"

namespace tolvenmark::shell::gtk {

// Returns at once when the bridge global is already an own property, so a second injection keeps
// the first relay. While stringify runs, each Channel's toJSON adds itself to carrying, so
// channels at any depth of the arguments are counted per call; settle lowers the counts and
// forgets a channel at zero, and returns null for an unknown or already settled id, so a duplicate
// answer is ignored. An answer text starting with J resolves, any other prefix rejects, with the
// rest parsed as JSON or, failing that, kept as text: "J{\"a\":1}" resolves {a: 1}.
std::string_view page_relay_script() {
  // Everything the relay uses is captured before any page script runs, so a page that replaces
  // JSON, the event methods or dispatchEvent later does not change how its calls travel.
  static const std::string script = fmt::format(R"JS((() => {{
  if (Object.prototype.hasOwnProperty.call(window, "{ipc}")) return;
  const parse = JSON.parse, stringify = JSON.stringify, hasOwn = Object.prototype.hasOwnProperty;
  const self_ = window, stop = Event.prototype.stopImmediatePropagation, ArrayBuffer_ = ArrayBuffer;
  const getter = (name) => Object.getOwnPropertyDescriptor(MessageEvent.prototype, name).get;
  const dataOf = getter("data"), sourceOf = getter("source");
  const doc = document, dispatch = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
  const Event_ = CustomEvent, Map_ = Map, Promise_ = Promise, String_ = String;
  // The relay holds a channel only while a call that carries it is in flight: a page that makes a
  // channel per call (a map load does) would otherwise keep every callback it ever passed, and with
  // each callback whatever it reaches, such as the call's answer of tens of megabytes.
  const pending = new Map_(), channels = new Map_();
  let nextCall = 0, nextChannel = 0, carrying = null;
  class Channel {{
    constructor(onmessage) {{
      Object.defineProperty(this, "id", {{ value: ++nextChannel, enumerable: true }});
      this.onmessage = onmessage;
    }}
    toJSON() {{
      if (carrying) carrying[carrying.length] = this;
      return {{ "{channel}": this.id }};
    }}
  }}
  const hold = (carried) => {{
    for (let i = 0; i < carried.length; ++i) {{
      const held = channels.get(carried[i].id);
      if (held) ++held.calls; else channels.set(carried[i].id, {{ channel: carried[i], calls: 1 }});
    }}
  }};
  // The call with this id, once: it leaves the table and lets go of its channels.
  const settle = (id) => {{
    const call = pending.get(id);
    if (!call) return null;
    pending.delete(id);
    for (let i = 0; i < call.carried.length; ++i) {{
      const held = channels.get(call.carried[i].id);
      if (held && --held.calls === 0) channels.delete(call.carried[i].id);
    }}
    return call;
  }};
  // A raw answer arrives as a message the window posts to itself with the buffer in its transfer
  // list: that moves the bytes between the worlds, where an event detail would be copied twice.
  // Only the window itself can be the source; a frame's message names the frame.
  listen.call(self_, "message", (event) => {{
    if (sourceOf.call(event) !== self_) return;
    const data = dataOf.call(event);
    if (!data || typeof data !== "object" || !hasOwn.call(data, "{raw}")) return;
    stop.call(event);
    const call = settle(data["{raw}"]);
    if (!call) return;
    const buffer = data.buffer;
    if (buffer instanceof ArrayBuffer_) call.resolve(buffer);
    else call.reject("the raw answer could not be handed over");
  }}, true);
  listen.call(doc, "tolvenmark-ipc-answer", (event) => {{
    const detail = event.detail;
    if (typeof detail !== "string") return;
    let answer;
    try {{ answer = parse(detail); }} catch (error) {{ return; }}
    const call = settle(answer.id);
    if (!call) return;
    const text = String_(answer.answer);
    let value;
    try {{ value = parse(text.slice(1)); }} catch (error) {{ value = text.slice(1); }}
    if (text[0] === "J") call.resolve(value); else call.reject(value);
  }});
  listen.call(doc, "tolvenmark-ipc-channel", (event) => {{
    if (typeof event.detail !== "string") return;
    let message;
    try {{ message = parse(event.detail); }} catch (error) {{ return; }}
    const held = channels.get(message[0]);
    if (held && typeof held.channel.onmessage === "function") held.channel.onmessage(message[1]);
  }});
  const invoke = (command, args = {{}}) => new Promise_((resolve, reject) => {{
    let text;
    const carried = [];
    carrying = carried;
    try {{ text = stringify(args === undefined ? {{}} : args); }}
    catch (error) {{ reject(String_(error)); return; }}
    finally {{ carrying = null; }}
    const id = ++nextCall;
    hold(carried);
    pending.set(id, {{ resolve, reject, carried }});
    dispatch.call(doc, new Event_("tolvenmark-ipc-request", {{
      detail: stringify({{ id, command: String_(command), args: text }})
    }}));
  }});
  // form.submit() sends no submit event: the form is named to the isolated world first, which
  // announces its destination as for a submitted form.
  const submit = HTMLFormElement.prototype.submit, Plain = Event;
  HTMLFormElement.prototype.submit = function submit_() {{
    dispatch.call(this, new Plain("tolvenmark-form-submit"));
    return submit.call(this);
  }};
  const fixed = (value) => ({{ value, writable: false, configurable: false, enumerable: false }});
  Object.defineProperty(window, "{marker}", fixed(true));
  Object.defineProperty(window, "{ipc}", fixed(Object.freeze({{ invoke, Channel }})));
}})();
)JS",
                                                fmt::arg("ipc", kBridgeGlobal), fmt::arg("marker", kPresenceMarker),
                                                fmt::arg("channel", kChannelKey), fmt::arg("raw", kRawAnswerKey));
  // The doubled braces are literal braces in the script; single-braced names are filled from the
  // fmt::arg values above.
  return script;
}

// When postMessage rejects, the error text counts as the reply if it starts with one of the three
// reply prefix characters, and otherwise fails the call. A reply not starting with B goes to the
// relay unchanged; for B the number after the prefix is a token. A take function returning an
// ArrayBuffer is used whole; otherwise the answer is read in pieces of at most kReadPiece bytes
// into a new buffer, where a read of zero or less fails the call with the unreadable text. With
// 4-byte pieces a 10-byte answer reads at offsets 0, 4 and 8, the last one copying 2 bytes.
std::string_view isolated_bridge_script() {
  static const std::string script =
      fmt::format(R"JS((() => {{
  const handler = window.webkit.messageHandlers["{handler}"];
  const answer = (detail) => document.dispatchEvent(new CustomEvent("tolvenmark-ipc-answer", {{ detail }}));
  const failure = (id, text) => answer(JSON.stringify({{ id, answer: "E" + JSON.stringify(text) }}));
  document.addEventListener("tolvenmark-ipc-request", async (event) => {{
    if (typeof event.detail !== "string") return;
    let request;
    try {{ request = JSON.parse(event.detail); }} catch (error) {{ return; }}
    const id = request.id;
    let reply;
    try {{
      reply = String(await handler.postMessage({{
        command: String(request.command), args: String(request.args), page: location.href
      }}));
    }} catch (error) {{
      // The shell's answers arrive as the reply's error text (no script value crosses); any other
      // failure of the message is the call's failure.
      reply = String(error && error.message || error);
      if (!"{prefixes}".includes(reply[0])) {{ failure(id, reply); return; }}
    }}
    if (reply[0] !== "B") {{ answer(JSON.stringify({{ id, answer: reply }})); return; }}
    // The web process offers this world alone the answer's memory file under its token: taken whole
    // as a buffer over the file where it can, else (no such road on this engine, or a mapping that
    // failed) read into a buffer of this world's own. Either then moves to the page's world.
    const token = Number(reply.slice(1)), sizeOf = window["{size}"], read = window["{read}"];
    const take = window["{take}"];
    if (typeof take === "function") {{
      const taken = take(token);
      if (taken instanceof ArrayBuffer) {{
        window.postMessage({{ "{raw}": id, buffer: taken }}, "*", [taken]);
        return;
      }}
    }}
    const size = typeof sizeOf === "function" ? sizeOf(token) : -1;
    if (!(size >= 0)) {{ failure(id, {unreadable}); return; }}
    let buffer;
    try {{
      buffer = new ArrayBuffer(size);
      const whole = new Uint8Array(buffer), piece = new Uint8Array(Math.min(size, {piece}));
      for (let offset = 0; offset < size;) {{
        const got = read(token, offset, piece);
        if (!(got > 0)) throw new Error("short");
        whole.set(got === piece.length ? piece : piece.subarray(0, got), offset);
        offset += got;
      }}
      window.postMessage({{ "{raw}": id, buffer }}, "*", [buffer]);
    }} catch (error) {{
      failure(id, {unreadable});
    }}
  }});
  window.__tolvenmarkChannelMessage = (text) =>
    document.dispatchEvent(new CustomEvent("tolvenmark-ipc-channel", {{ detail: text }}));
}})();
)JS",
                  fmt::arg("handler", kBridgeHandler), fmt::arg("raw", kRawAnswerKey),
                  fmt::arg("size", raw_answer::kSizeFunction), fmt::arg("read", raw_answer::kReadFunction),
                  fmt::arg("take", raw_answer::kTakeFunction), fmt::arg("piece", raw_answer::kReadPiece),
                  fmt::arg("unreadable", json_string(kRawAnswerUnreadable)),
                  fmt::arg("prefixes", std::string{kReplyJson, kReplyError, kReplyBytes}));
  // The buffer moves to the page's world in the transfer list of a message the window posts to
  // itself, keyed by the call's id.
  return script;
}

// Announces only plain left clicks on a or area links with an href, no download attribute, a self,
// top or parent target, an http, https or tolvenmark URL, and not a same-document hash change:
// from /a a link to /a#x is skipped, while from /a#x one to /a is announced. For forms, a
// submitter's formaction, formmethod and formtarget attributes override the form's own; dialog
// submissions are skipped, and for methods other than post the form fields replace the URL's
// query. The tolvenmark-form-submit event from the relay's patched submit takes the same path.
std::string_view navigation_announcer_script() {
  // Listeners of the capture phase on the window run before any of the page's own; a page that
  // then cancels the event leaves an announcement that expires unused.
  static const std::string script = fmt::format(R"JS((() => {{
  const handler = window.webkit.messageHandlers["{handler}"];
  const announce = (url) => handler.postMessage(String(url));
  const sameDocument = (url) => {{
    const to = new URL(url), here = new URL(location.href);
    to.hash = ""; here.hash = "";
    return to.href === here.href && new URL(url).hash !== "";
  }};
  const selfTarget = (target) => !target || target === "_self" || target === "_top" || target === "_parent";
  window.addEventListener("click", (event) => {{
    if (event.button !== 0 || event.ctrlKey || event.shiftKey || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element && event.target.closest("a[href], area[href]");
    if (!link || link.hasAttribute("download") || !selfTarget(link.target)) return;
    if (!/^https?:|^tolvenmark:/.test(link.href) || sameDocument(link.href)) return;
    announce(link.href);
  }}, true);
  // Read from the attributes: a field named "action" or "method" hides the form's own property.
  const formSubmitted = (event) => {{
    const form = event.target, submitter = event.submitter;
    if (!(form instanceof HTMLFormElement)) return;
    const read = (attribute, fallback) => {{
      const own = submitter && submitter.getAttribute("form" + attribute);
      return own !== null && own !== undefined ? own : (form.getAttribute(attribute) || fallback);
    }};
    if (!selfTarget(read("target", ""))) return;
    const method = read("method", "get").toLowerCase();
    if (method === "dialog") return;
    const url = new URL(read("action", "") || location.href, document.baseURI);
    if (method !== "post") url.search = new URLSearchParams(new FormData(form, submitter || undefined)).toString();
    announce(url.href);
  }};
  window.addEventListener("submit", formSubmitted, true);
  window.addEventListener("tolvenmark-form-submit", formSubmitted, true);
}})();
)JS",
                                                fmt::arg("handler", kNavigationHandler));
  // Formatted once on first use, like the bridge scripts.
  return script;
}

// Formatted on every call. It reads the bridge global when it runs, so unless the relay has
// already run in that window, alert does nothing and confirm rejects with the refused text. Alert
// returns at once and drops any failure of its call; confirm answers a promise instead of a
// boolean. An undefined message is sent as an empty string.
std::string dialog_replacement_script() {
  // A frame has no bridge: there the calls are refused on the spot, with the text the top
  // document's refused call gets.
  return fmt::format(R"JS((() => {{
  const ipc = window["{ipc}"];
  const refused = {refused};
  window.alert = function alert(message) {{
    if (!ipc) return;
    ipc.invoke("{message}", {{ message: String(message === undefined ? "" : message) }}).catch(() => {{}});
  }};
  window.confirm = async function confirm(message) {{
    if (!ipc) throw refused;
    return ipc.invoke("{confirm}", {{ message: String(message === undefined ? "" : message) }});
  }};
}})();
)JS",
                     fmt::arg("ipc", kBridgeGlobal), fmt::arg("message", kDialogMessageCommand),
                     fmt::arg("confirm", kDialogConfirmCommand),
                     fmt::arg("refused", json_string(refusal_text(kDialogConfirmCommand))));
}

// Wraps the channel id and the message into a JSON array and calls the bridge's dispatcher with it
// as a string literal; the relay then calls onmessage of that channel, or drops the message when
// no call still carries it.
std::string channel_message_script(std::uint64_t channel_id, std::string_view json) {
  // json goes in unquoted and must already be JSON text: id 3 with {"p":1} gives [3,{"p":1}].
  std::string payload = fmt::format("[{},{}]", channel_id, json);
  // json_string quotes the whole payload, so it reaches the script as one string that the relay
  // parses.
  return fmt::format("window.__tolvenmarkChannelMessage({});", json_string(payload));
}

}  // namespace tolvenmark::shell::gtk
