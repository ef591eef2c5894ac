// load_map_asset of the largest release file (53,060,580 bytes) found in the download cache,
// through the command road of the simulated shell, against `openssl dgst -sha256` of the same file.
// Prints the two times and, last, `ratio: X` (ours / OpenSSL's); the goal is at most 1.15.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "bench/map-load-cached/bench_support.h"
#include "tests/unit/map_assets/temp_dir.h"
#include "tools/map_files/glb_maker.h"

using namespace tolvenmark;
using namespace tolvenmark::map_assets;

int main() {
  constexpr int kRounds = 7;
  const auto& pearl = map_files::kReleaseMaps[16];
  auto content = map_files::make_glb(pearl.slug, pearl.file_name, pearl.byte_length);
  if (!content) {
    std::fprintf(stderr, "%s\n", content.error().c_str());
    return 1;
  }
  const std::string digest = map_files::sha256_hex(*content);
  const Asset asset{fmt::format("/maps/{}/{}/{}", pearl.slug, digest, pearl.file_name), digest, pearl.byte_length};

  testing::TempDir root;
  auto runtime = std::make_shared<rt::Runtime>();
  shell::sim::SimOptions options;
  options.resource_dir = root / "resources";
  options.local_data_dir = root / "data";
  auto sim = testing::build_map_sim(runtime, options);
  if (!sim) return std::fprintf(stderr, "%s\n", sim.error().c_str()), 1;
  (*sim)->run([](shell::App&, const shell::RunEvent&) {});
  const std::string nowhere = "http://127.0.0.1:9";
  auto assets = create_map_assets(**sim, {nowhere, nowhere, nowhere});
  if (!assets) return std::fprintf(stderr, "%s\n", assets.error().c_str()), 1;
  (*sim)->manage(*assets);
  shell::WindowSpec spec;
  spec.label = "main";
  spec.url = "https://site.test/trainer/";
  if (!(*sim)->create_window(std::move(spec))) return 1;

  const auto file = object_path((*assets)->dirs.cache, asset);
  testing::write_bytes(file, *content);
  content->clear();
  content->shrink_to_fit();

  int id = 0;
  auto load = [&] {
    auto outcome = (*sim)->invoke("main", "load_map_asset",
                                  testing::load_args(asset, fmt::format("{:08x}-0000-4000-8000-000000000000", ++id)));
    (*sim)->pump_until([&] { return outcome->state != shell::sim::InvokeOutcome::State::pending; },
                       std::chrono::seconds(60));
    return outcome->state == shell::sim::InvokeOutcome::State::resolved_bytes && outcome->bytes.size() == asset.byteLength;
  };
  auto openssl = [&] { return bench::shell_command("openssl dgst -sha256 " + bench::quoted(file.string())); };

  load();  // the page cache holds the file from here on, for both sides
  const double ours = bench::best_seconds(kRounds, load);
  const double theirs = bench::best_seconds(kRounds, openssl);
  std::printf("load_map_asset from the cache: %.1f ms\n", ours * 1000);
  std::printf("openssl dgst -sha256: %.1f ms\n", theirs * 1000);
  runtime.reset();
  sim->reset();
  std::printf("ratio: %.3f\n", ours / theirs);
  return 0;
}
