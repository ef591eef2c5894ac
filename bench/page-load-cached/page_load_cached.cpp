// A map switch as the user meets it: on the GTK shell, the trainer page's
// __TOLVENMARK_MAP_ASSETS__.load() of the largest release file (53,060,580 bytes) found in the
// download cache, timed in the page from the call until the ArrayBuffer is in its hand, against
// reading the same file into one buffer and hashing it with SHA-256 in one process (this one, on a
// thread of its own, timed there). That is the limit: the page cannot have checked bytes sooner
// than one read pass and one hash pass over them. Both sides read from the page cache.
//
// The page's side is the client's whole road: the trainer-page script, the bridge's messages,
// load_map_asset with its catalog, journal and verification into a sealed memory file, the file
// handed to the web process, read there into the page's buffer and moved to the page's world. The
// two sides alternate in one page, pair after pair. Prints the medians and, last, "ratio: X" (the
// page's load / the limit; the goal is at most 1.5).
//
//   bench/support/xvfb_run.sh build/bench/bench/page-load-cached/page-load-cached [pairs]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/support/paired_runs.h"
#include "platform/base/bytes.h"
#include "platform/crypto/sha256.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "src/main/dispatch_command.h"
#include "src/map_assets/asset.h"
#include "src/map_assets/load_map_asset.h"
#include "src/map_assets/map_assets.h"
#include "src/windows/window_labels.h"
#include "tests/support/fixture_server.h"
#include "tools/map_files/glb_maker.h"

namespace tolvenmark::bench {
namespace {

constexpr const char* kPage = R"HTML(<!doctype html><html><body><div id="app"></div><script>
const ipc = window.__TOLVENMARK_IPC__, assets = window.__TOLVENMARK_MAP_ASSETS__;
const asset = @ASSET@;
(async () => {
  const ours = [], limit = [];
  const viaLoad = async () => {
    const started = performance.now();
    const buffer = await assets.load(asset, new AbortController().signal, () => {});
    ours.push(performance.now() - started);
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength !== asset.byteLength)
      throw new Error("a map of " + (buffer && buffer.byteLength));
  };
  const viaLimit = async () => { limit.push(await ipc.invoke("read_and_hash")); };
  await viaLoad(); await viaLimit(); ours.length = 0; limit.length = 0;
  for (let pair = 0; pair < @PAIRS@; ++pair) {
    if (pair % 2 === 0) { await viaLoad(); await viaLimit(); } else { await viaLimit(); await viaLoad(); }
  }
  await ipc.invoke("report", { ours, limit });
})().catch((error) => ipc.invoke("report", { error: String(error && (error.message || JSON.stringify(error))) }));
</script></body></html>)HTML";

class Gate final : public shell::CommandGate {
 public:
  bool admits(std::string_view command, const shell::CommandOrigin&) const override {
    return command == map_assets::kLoadCommand || command == "cancel_map_asset" || command == "read_and_hash" ||
           command == "report";
  }
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The limit: one whole-file buffer (huge-page backed, as the client's own), read in large pieces,
// each hashed right after it arrives. Milliseconds, or nothing when the file is not the asset.
std::optional<double> read_and_hash(const std::filesystem::path& file, const map_assets::Asset& asset) {
  return timed([&] {
    constexpr std::size_t kPiece = 4 << 20;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    auto* buffer = static_cast<std::uint8_t*>(tolvenmark::detail::map_large_buffer(asset.byteLength));
    crypto::Sha256 hash;
    std::uint64_t done = 0;
    while (done < asset.byteLength) {
      const ssize_t got = ::read(fd, buffer + done, std::min<std::uint64_t>(kPiece, asset.byteLength - done));
      if (got <= 0) break;
      hash.update(std::span<const std::uint8_t>(buffer + done, static_cast<std::size_t>(got)));
      done += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    const bool good = done == asset.byteLength && hash.finish_hex() == asset.sha256;
    tolvenmark::detail::unmap_large_buffer(buffer, asset.byteLength);
    return good;
  });
}

int run(int pairs) {
  const auto& pearl = map_files::kReleaseMaps[16];
  auto content = map_files::make_glb(pearl.slug, pearl.file_name, pearl.byte_length);
  if (!content) give_up(content.error());
  const std::string digest = map_files::sha256_hex(*content);
  const map_assets::Asset asset{fmt::format("/maps/{}/{}/{}", pearl.slug, digest, pearl.file_name), digest,
                                pearl.byte_length};

  auto site = test::FixtureServer::start();
  if (!site) give_up("fixture site: " + site.error());
  std::string page = kPage;
  page.replace(page.find("@ASSET@"), 7,
               nlohmann::json{{"path", asset.path}, {"sha256", asset.sha256}, {"byteLength", asset.byteLength}}.dump());
  page.replace(page.find("@PAIRS@"), 7, std::to_string(pairs));
  test::Reply html = test::Reply::ok(test::Body::text(page));
  html.headers = {{"Content-Type", "text/html"}};
  (*site)->script("/trainer/", {html});
  const std::string trainer_script = read_text(std::filesystem::path(TOLVENMARK_SOURCE_DIR) / "dist" / "injected.js");
  if (trainer_script.empty()) give_up("dist/injected.js cannot be read");

  auto runtime = std::make_shared<rt::Runtime>();
  std::shared_ptr<map_assets::MapAssets> assets;
  std::filesystem::path file;

  shell::AppBuilder builder;
  builder
      .on_command([&](shell::App& app, shell::CommandCall& call) {
        if (call.name == map_assets::kLoadCommand) return main::dispatch_command(app, call);
        if (call.name == "cancel_map_asset") {
          call.answer.resolve_json("null");
          return true;
        }
        if (call.name == "read_and_hash") {
          std::thread([&file, &asset, answer = std::move(call.answer)]() mutable {
            auto ms = read_and_hash(file, asset);
            if (ms) answer.resolve_json(fmt::format("{}", *ms));
            else answer.reject_text("the file is not the asset");
          }).detach();
          return true;
        }
        if (call.name == "report") {
          auto report = nlohmann::json::parse(call.args.to_json());
          call.answer.resolve_json("null");
          if (report.contains("error")) {
            fmt::print("error: {}\n", report["error"].get<std::string>());
            std::fflush(stdout);
            (void)app.exit(1);
            return true;
          }
          PairedTimes times{report["ours"].get<std::vector<double>>(), report["limit"].get<std::vector<double>>()};
          fmt::print("bytes: {}\npairs: {}\n", asset.byteLength, pairs);
          tolvenmark::bench::report(times, "the page's load() from the download cache",
                                    "read and SHA-256 in one process");
          std::fflush(stdout);
          (void)app.exit(0);
          return true;
        }
        return false;
      })
      .setup([&](shell::App& app) -> Result<void> {
        const std::string origin = (*site)->url("");
        assets = TM_TRY(map_assets::create_map_assets(app, {origin, origin, origin}));
        app.manage(assets);
        file = map_assets::object_path(assets->dirs.cache, asset);
        std::filesystem::create_directories(assets->dirs.cache);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(content->data()), static_cast<std::streamsize>(content->size()));
        content->clear();
        content->shrink_to_fit();
        auto window = TM_TRY(app.create_window({.label = std::string(windows::kMainWindow),
                                                .url = (*site)->url("/trainer/"),
                                                .initialization_scripts = {trainer_script}}));
        return window->show();
      });
  auto app = shell::gtk::build(std::move(builder), {.product_name = "page-load-cached",
                                                    .identifier = "com.tolvenmark.bench",
                                                    .gate = std::make_shared<Gate>(),
                                                    .runtime = runtime});
  if (!app) give_up("shell: " + app.error());
  (*app)->run([](shell::App&, const shell::RunEvent&) {});
  return 1;
}

}  // namespace
}  // namespace tolvenmark::bench

int main(int argc, char** argv) { return tolvenmark::bench::run(tolvenmark::bench::pairs_from(argc, argv)); }
