// How long a 53 MB raw answer takes to arrive in the page, against the page fetching the same bytes
// over loopback http, in one run of the real GTK shell. Prints the medians and "ratio: X" last
// (raw answer time / http time; the goal is at most 1.5).
//
//   bench/page-bytes/run.sh build/release/bench/page-bytes/page_bytes_bench
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/shell/admission.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "tests/support/fixture_server.h"

namespace tolvenmark::bench {
namespace {

constexpr std::uint64_t kSize = 53'060'580;
constexpr int kRounds = 5;

constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
const ipc = window.__TOLVENMARK_IPC__;
const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];
(async () => {
  const raw = [], http = [];
  for (let round = 0; round < ROUNDS; ++round) {
    let started = performance.now();
    const answer = await ipc.invoke("big");
    raw.push(performance.now() - started);
    if (answer.byteLength !== SIZE) throw new Error("raw answer of " + answer.byteLength);
    started = performance.now();
    const fetched = await (await fetch("/big.bin", { cache: "no-store" })).arrayBuffer();
    http.push(performance.now() - started);
    if (fetched.byteLength !== SIZE) throw new Error("fetched " + fetched.byteLength);
  }
  await ipc.invoke("report", { raw: median(raw), http: median(http) });
})().catch((error) => ipc.invoke("report", { error: String(error) }));
</script></body></html>)HTML";

class Gate final : public shell::CommandGate {
 public:
  bool admits(std::string_view command, const shell::CommandOrigin&) const override {
    return command == "big" || command == "report";
  }
};

std::shared_ptr<const shell::Bytes> bytes;

int run() {
  auto site = test::FixtureServer::start();
  if (!site) {
    fmt::print(stderr, "fixture site: {}\n", site.error());
    return 1;
  }
  std::string page = kPage;
  page.replace(page.find("ROUNDS"), 6, std::to_string(kRounds));
  page.replace(page.find("SIZE"), 4, std::to_string(kSize));
  page.replace(page.find("SIZE"), 4, std::to_string(kSize));
  test::Reply html = test::Reply::ok(test::Body::text(page));
  html.headers = {{"Content-Type", "text/html"}};
  (*site)->script("/bench.html", {html});
  test::Reply big = test::Reply::ok(test::Body::pattern(kSize));
  big.headers = {{"Content-Type", "application/octet-stream"}};
  big.chunk_size = 1 << 20;
  (*site)->script("/big.bin", {big});
  std::string pattern = test::pattern_bytes(0, kSize);
  bytes = std::make_shared<const shell::Bytes>(pattern.begin(), pattern.end());

  shell::AppBuilder builder;
  builder
      .on_command([](shell::App& app, shell::CommandCall& call) {
        if (call.name == "big") {
          call.answer.resolve_bytes(*bytes);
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
          double raw = report["raw"].get<double>();
          double http = report["http"].get<double>();
          fmt::print("bytes: {}\nrounds: {}\nraw answer median ms: {:.1f}\nloopback http median ms: {:.1f}\n", kSize,
                     kRounds, raw, http);
          fmt::print("ratio: {:.2f}\n", raw / http);
          std::fflush(stdout);
          (void)app.exit(0);
          return true;
        }
        return false;
      })
      .setup([&](shell::App& app) -> Result<void> {
        auto window = TM_TRY(app.create_window({.label = "main", .url = (*site)->url("/bench.html")}));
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

int main() { return tolvenmark::bench::run(); }
