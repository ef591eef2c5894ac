// The fixture site of the shell's end-to-end run: pages served over loopback http that exercise the
// bridge from the page's side and report back through it.
#pragma once

namespace tolvenmark::e2e {

// Calls every kind of answer, checks the raw answer's SHA-256 in the page, embeds a frame of
// another origin and reports everything with the "report" command.
inline constexpr const char* kBridgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title></head>
<body><div id="app">bridge</div>
<script>
const ipc = window.__TOLVENMARK_IPC__;
const params = new URLSearchParams(location.search);
const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
const frameProbe = new Promise((resolve) => {
  window.addEventListener("message", (event) => { if (event.data && "ipc" in event.data) resolve(event.data); });
  const frame = document.createElement("iframe");
  frame.src = params.get("frame");
  document.body.appendChild(frame);
});
(async () => {
  const results = { marker: window.__TOLVENMARK_NATIVE__ === true };
  const progress = [];
  const channel = new ipc.Channel((message) => progress.push(message));
  const started = performance.now();
  const big = await settle(ipc.invoke("big", { progress: channel }));
  results.bigMs = performance.now() - started;
  if (big.ok) {
    results.bigIsArrayBuffer = big.value instanceof ArrayBuffer;
    results.bigLength = big.value.byteLength;
    results.bigSha256 = hex(await crypto.subtle.digest("SHA-256", big.value));
    results.bigShaMatches = results.bigSha256 === params.get("sha");
    // The page's buffer is its own: it writes into it and can move it on, as to a worker.
    const view = new Uint8Array(big.value), written = view[0] ^ 0xff;
    view[0] = written;
    const port = new MessageChannel();
    const moved = new Promise((resolve) => { port.port2.onmessage = (event) => resolve(event.data); });
    port.port1.postMessage(big.value, [big.value]);
    const arrived = await moved;
    results.bigWrittenAndMoved = big.value.byteLength === 0 && arrived.byteLength === results.bigLength &&
      new Uint8Array(arrived)[0] === written;
  } else {
    results.bigError = big.error;
  }
  results.progress = progress;
  results.echo = await settle(ipc.invoke("echo", { value: "ü\u2028\"", n: 7 }));
  results.fails = await settle(ipc.invoke("fails"));
  results.missing = await settle(ipc.invoke("nope"));
  results.frame = await frameProbe;
  await ipc.invoke("report", { name: "bridge", results });
})();
</script></body></html>)HTML";

// A frame of another origin tries every way to reach the bridge and tells its parent what it found.
// It also forges the message that carries a raw answer, which must not settle the parent's call.
inline constexpr const char* kFramePage = R"HTML(<!doctype html>
<html><body>frame<script>
for (let id = 1; id <= 3; ++id) {
  const buffer = new ArrayBuffer(3);
  parent.postMessage({ __tolvenmarkRawAnswer: id, buffer }, "*", [buffer]);
}
const probe = {};
probe.ipc = typeof window.__TOLVENMARK_IPC__;
probe.marker = typeof window.__TOLVENMARK_NATIVE__;
probe.handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvenmark);
try { probe.parentIpc = typeof parent.__TOLVENMARK_IPC__; } catch (error) { probe.parentIpc = "blocked"; }
const request = () => new CustomEvent("tolvenmark-ipc-request",
  { detail: JSON.stringify({ id: 1, command: "frame-probe", args: "{}" }) });
document.dispatchEvent(request());
try { parent.document.dispatchEvent(request()); probe.parentDocument = "reached"; }
catch (error) { probe.parentDocument = "blocked"; }
parent.postMessage(probe, "*");
</script></body></html>)HTML";

// A page of an origin the gate does not admit: its call is refused.
inline constexpr const char* kOtherOriginPage = R"HTML(<!doctype html>
<html><body>other<script>
window.__result = "pending";
window.__TOLVENMARK_IPC__.invoke("echo", {}).then(
  () => { window.__result = "admitted"; },
  (error) => { window.__result = "refused: " + error; });
</script></body></html>)HTML";

inline constexpr const char* kDeniedPage = "<!doctype html><html><body>denied</body></html>";

// Opens a window without any user gesture as soon as it loads.
inline constexpr const char* kPopupPage = R"HTML(<!doctype html>
<html><body>popup<script>
window.__opened = String(window.open("/popup-target.html"));
</script></body></html>)HTML";

// Embeds a frame of its own origin and one of another; each frame calls alert and confirm and tells
// the parent what came back, which reports both.
inline constexpr const char* kFramesPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>frames</title></head><body>frames<script>
const params = new URLSearchParams(location.search);
const answers = {};
window.addEventListener("message", (event) => {
  if (!event.data || !event.data.frame) return;
  answers[event.data.frame] = event.data;
  if (Object.keys(answers).length === 2)
    window.__TOLVENMARK_IPC__.invoke("report", { name: "frames", results: answers });
});
for (const [name, src] of [["same", "/dialog-frame.html?name=same"], ["other", params.get("other") + "?name=other"]]) {
  const frame = document.createElement("iframe");
  frame.src = src;
  document.body.appendChild(frame);
}
</script></body></html>)HTML";

inline constexpr const char* kDialogFramePage = R"HTML(<!doctype html>
<html><body>dialogs<script>
const name = new URLSearchParams(location.search).get("name");
const alerted = alert("from a frame");
const asked = confirm("from a frame?");
const isPromise = asked instanceof Promise;
const tell = (rejected) => parent.postMessage({ frame: name, alerted: String(alerted), isPromise, rejected }, "*");
if (isPromise) asked.then(() => tell(false), () => tell(true)); else tell(false);
</script></body></html>)HTML";

// Pages that navigate by themselves, to a URL the shell's policy refuses.
inline constexpr const char* kStartPage =
    "<!doctype html><html><head><title>start</title></head><body>start</body></html>";
inline constexpr const char* kRefreshPage = R"HTML(<!doctype html>
<html><head><meta http-equiv="refresh" content="0;url=/denied-refresh.html"></head><body>refresh</body></html>)HTML";
// Embeds a frame of another origin (the other loopback name) that moves the top document.
inline constexpr const char* kTopFramePage = R"HTML(<!doctype html>
<html><body>top<script>
const frame = document.createElement("iframe");
frame.src = "http://localhost:" + location.port + "/move-top.html?to=" +
  encodeURIComponent(location.origin + "/denied-top.html");
document.body.appendChild(frame);
</script></body></html>)HTML";
inline constexpr const char* kMoveTopPage = R"HTML(<!doctype html>
<html><body>frame<script>
top.location = new URLSearchParams(location.search).get("to");
</script></body></html>)HTML";

// A single-page site: its address changes without a load; every address of it answers with this.
inline constexpr const char* kSpaPage = "spa";

}  // namespace tolvenmark::e2e
