// Compares a 53 MB raw answer of a page command arriving in the page (the shell's whole road: the
// script message, the answer's sealed memory file sent to the page's process, read there into an
// ArrayBuffer of the bridge's world and moved to the page's world) with the same page fetching the
// same bytes from its own site over loopback HTTP.
//
// The raw answer crosses no network road and is copied once, in the page's process, so the page's
// own fetch is the yardstick it should beat by far. The benchmark's own copy (making the answer's
// memory file) happens before its clock starts. The two alternate in one page, round after round,
// each after a pause that lets the engine's memory settle as between two map switches of a user.
// Prints the medians and, last, "ratio: X" (raw answer / fetch; the goal is at most 0.2).
//
//   bench/support/xvfb_run.sh build/bench/bench/page-bytes/page_bytes_bench [rounds]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/support/paired_runs.h"
#include "platform/shell/admission.h"
#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "src/windows/window_labels.h"
#include "tests/support/fixture_server.h"

namespace tolvenmark::bench {
namespace {

constexpr std::uint64_t kSize = 53'060'580;
// Longer than the engine's allocator keeps freed memory mapped before it hands it back.
constexpr int kSettleMs = 1500;

constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
const ipc = window.__TOLVENMARK_IPC__;
(async () => {
  const raw = [], http = [];
  // Each side meets the engine's memory as a user switching maps does, seconds after the last
  // switch: the page still shows what it received last until the next one is in hand, and the
  // memory of the one before has long gone back to the system. Measured right after each other,
  // a buffer would be made in the pages its predecessor just left, still mapped, and skip the page
  // faults that are most of a large buffer's cost here (about 12,900 of them for 53 MB).
  let heldAnswer = null, heldFetch = null;
  const settle = () => new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
  const viaAnswer = async () => {
    await ipc.invoke("prepare");
    await settle();
    const started = performance.now();
    const answer = await ipc.invoke("big");
    raw.push(performance.now() - started);
    if (answer.byteLength !== SIZE) throw new Error("raw answer of " + answer.byteLength);
    heldAnswer = answer;
  };
  const viaHttp = async () => {
    await settle();
    const started = performance.now();
    const fetched = await (await fetch("/bytes.bin", { cache: "no-store", credentials: "omit" })).arrayBuffer();
    http.push(performance.now() - started);
    if (fetched.byteLength !== SIZE) throw new Error("fetched " + fetched.byteLength);
    heldFetch = fetched;
  };
  // One unmeasured round of each, then the pairs, the side that goes first alternating.
  await viaAnswer(); await viaHttp(); raw.length = 0; http.length = 0;
  for (let round = 0; round < ROUNDS; ++round) {
    if (round % 2 === 0) { await viaAnswer(); await viaHttp(); } else { await viaHttp(); await viaAnswer(); }
  }
  await ipc.invoke("report", { raw, http });
})().catch((error) => ipc.invoke("report", { error: String(error) }));
</script></body></html>)HTML";

class Gate final : public shell::CommandGate {
 public:
  bool admits(std::string_view command, const shell::CommandOrigin&) const override {
    return command == "big" || command == "prepare" || command == "report";
  }
};

std::shared_ptr<const shell::Bytes> bytes;
std::optional<shell::SealedBytes> prepared;  // the next raw answer, made before the page asks for it

shell::SealedBytes sealed_copy() {
  auto made = shell::SealedBytes::copy_of(*bytes);
  if (!made) {
    fmt::print(stderr, "memory file: {}\n", made.error());
    std::exit(1);
  }
  return std::move(*made);
}

int run(int rounds) {
  auto site = test::FixtureServer::start();
  if (!site) {
    fmt::print(stderr, "fixture site: {}\n", site.error());
    return 1;
  }
  std::string page = kPage;
  page.replace(page.find("ROUNDS"), 6, std::to_string(rounds));
  page.replace(page.find("SETTLE_MS"), 9, std::to_string(kSettleMs));
  page.replace(page.find("SIZE"), 4, std::to_string(kSize));
  page.replace(page.find("SIZE"), 4, std::to_string(kSize));
  test::Reply html = test::Reply::ok(test::Body::text(page));
  html.headers = {{"Content-Type", "text/html"}};
  (*site)->script("/bench.html", {html});
  // Held whole in memory, so that the site's answer costs it no more than sending.
  test::Reply body = test::Reply::ok(test::Body::text(test::pattern_bytes(0, kSize)));
  body.headers = {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}};
  body.chunk_size = 1 << 20;
  (*site)->script("/bytes.bin", {body});
  std::string pattern = test::pattern_bytes(0, kSize);
  bytes = std::make_shared<const shell::Bytes>(pattern.begin(), pattern.end());

  shell::AppBuilder builder;
  builder
      .on_command([rounds](shell::App& app, shell::CommandCall& call) {
        if (call.name == "prepare") {
          prepared.emplace(sealed_copy());
          call.answer.resolve_json("null");
          return true;
        }
        if (call.name == "big") {
          if (!prepared) prepared.emplace(sealed_copy());
          call.answer.resolve_bytes(std::move(*prepared));
          prepared.reset();
          return true;
        }
        if (call.name == "report") {
          auto report = nlohmann::json::parse(call.args.to_json());
          call.answer.resolve_json("null");
          if (report.contains("error")) {
            fmt::print("error: {}\n", report["error"].get<std::string>());
            (void)app.exit(1);
            return true;
          }
          PairedTimes times{report["raw"].get<std::vector<double>>(), report["http"].get<std::vector<double>>()};
          fmt::print("bytes: {}\npairs: {}\n", kSize, rounds);
          tolvenmark::bench::report(times, "raw answer", "the page's own fetch from its site");
          std::fflush(stdout);
          (void)app.exit(0);
          return true;
        }
        return false;
      })
      .setup([&](shell::App& app) -> Result<void> {
        auto window =
            TM_TRY(app.create_window({.label = std::string(windows::kMainWindow), .url = (*site)->url("/bench.html")}));
        return window->show();
      });
  auto app = shell::gtk::build(std::move(builder), {.product_name = "page-bytes",
                                                    .identifier = "com.tolvenmark.bench",
                                                    .gate = std::make_shared<Gate>()});
  if (!app) {
    fmt::print(stderr, "shell: {}\n", app.error());
    return 1;
  }
  (*app)->run([](shell::App&, const shell::RunEvent&) {});
  return 1;
}

}  // namespace
}  // namespace tolvenmark::bench

int main(int argc, char** argv) {
  const int rounds = std::max(argc > 1 ? std::atoi(argv[1]) : 9, 7);
  return tolvenmark::bench::run(rounds);
}
