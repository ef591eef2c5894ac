// Compares the memory of the whole process tree (the client and the engine's processes, as
// proportional set size, so shared pages count once) after its trainer page has received four
// 53 MB maps through the map load command, with the bare GTK 3 + WebKitGTK window of
// bench/startup/bare_window.c after the same page fetched the same four files from the same
// loopback site. The bare window is the limit: a page that holds four maps needs at least the
// engine's processes and the four buffers in the page; the client must add no more than its own
// small share. The client finds the maps in its download cache; both pages keep the buffers.
// The client runs as a release does (bench/startup/startup_bench.cpp): the release's shipped maps
// in its installation and their preserved copies in its home, which every start reads and hashes,
// and its update check against a loopback https release host. The bare window has none of this.
// Each run starts afresh; the tree is measured one second after the page reported it holds all four.
// The tree's memory is counted whole (bench/support/resident_memory.h): its PSS, with every memory
// file it holds counted whole once instead of by its mapped share, so that a sealed file whose pages
// no process maps any more (the page wrote into its buffer over it) is counted too.
// With `written`, the page writes into every 4 KiB page of each buffer it holds, as a page that
// decodes in place would. Prints the medians, each side's share of memory files, and, last,
// "ratio: X" (ours / the bare window's); the goal is at most 1.10.
//
//   bench/support/xvfb_run.sh build/bench/bench/memory/memory_bench [pairs] [written]
#include <fmt/format.h>

#include <cstring>

#include "bench/support/desktop_runs.h"
#include "bench/support/resident_memory.h"
#include "platform/crypto/sha256.h"
#include "tests/support/fixture_server.h"

namespace tolvenmark::bench {
namespace {

constexpr std::uint64_t kMapSize = 53'060'580;
constexpr int kMaps = 4;

struct Map {
  std::string path;
  std::string sha256;
  std::shared_ptr<const std::string> bytes;
};

// Four different files of the largest map's size.
std::vector<Map> make_maps() {
  std::vector<Map> maps;
  for (int i = 0; i < kMaps; ++i) {
    auto bytes =
        std::make_shared<const std::string>(test::pattern_bytes(static_cast<std::uint64_t>(i) * 4099, kMapSize));
    const std::string digest = crypto::sha256_hex(*bytes);
    maps.push_back({fmt::format("/maps/bench-{}/{}/bench-{}.glb", i, digest, i), digest, std::move(bytes)});
  }
  return maps;
}

// Loads the four maps one after the other, through the client where the page runs in it and by
// fetch elsewhere, keeps them, and reports once it holds all four and has painted.
std::string page_script(const std::vector<Map>& maps, bool written) {
  std::string list = "[";
  for (const auto& map : maps)
    list += fmt::format(R"({{"path":"{}","sha256":"{}","byteLength":{}}},)", map.path, map.sha256, kMapSize);
  list.back() = ']';
  return fmt::format(R"JS(
addEventListener("load", async () => {{
  const held = window.__benchMaps = [];
  const client = window.__TOLVENMARK_MAP_ASSETS__;
  try {{
    for (const asset of {list}) {{
      const buffer = client
        ? await client.load(asset, new AbortController().signal, () => {{}})
        : await (await fetch(asset.path, {{ cache: "no-store" }})).arrayBuffer();
      if (!buffer || buffer.byteLength !== asset.byteLength)
        throw new Error("a map of " + (buffer && buffer.byteLength));
      if ({written}) {{
        const bytes = new Uint8Array(buffer);
        for (let i = 0; i < bytes.length; i += 4096) bytes[i] ^= 1;
      }}
      held.push(buffer);
    }}
    requestAnimationFrame(() => fetch("/bench/ready", {{ cache: "no-store" }}));
  }} catch (error) {{
    fetch("/bench/failed?why=" + encodeURIComponent(String(error && (error.message || JSON.stringify(error)))));
  }}
}});)JS",
                     fmt::arg("list", list), fmt::arg("written", written ? "true" : "false"));
}

// Each side's memory files (MiB) as counted whole, and what PSS alone had of them, run by run.
struct MemoryFiles {
  std::vector<double> whole, mapped;
};

std::optional<double> measure(Site& site, const Home& home, MemoryFiles& files, std::vector<std::string> argv,
                              const std::vector<std::string>& env = {}) {
  site.reset();
  pid_t pid = start_program(std::move(argv), home.environment(env));
  if (pid <= 0) return std::nullopt;
  auto ready = site.wait_ready(std::chrono::seconds(120));
  std::optional<double> pss;
  if (ready) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto memory = tree_resident(process_tree(pid));
    files.whole.push_back(memory.memfd_resident_kib / 1024);
    files.mapped.push_back(memory.memfd_mapped_kib / 1024);
    pss = memory.whole_kib() / 1024;
  }
  end_tree(pid);
  return pss;
}

int run(int argc, char** argv) {
  const int pairs = pairs_from(argc, argv);
  const bool written = argc > 2 && std::strcmp(argv[2], "written") == 0;
  const auto maps = make_maps();
  auto site = open_trainer_site(page_script(maps, written));
  for (const auto& map : maps) site->bytes(map.path, map.bytes);

  Home client_home("client"), bare_home("bare");
  ReleaseHost release(client_home.root() / "release-host");
  preserve_shipped_maps(client_home.data());
  // The client's download cache holds the four files, as after earlier downloads.
  const fs::path cache = client_home.data() / "com.tolvenmark.desktop" / "map-assets-v1" / "objects";
  fs::create_directories(cache);
  for (const auto& map : maps) {
    std::ofstream out(cache / (map.sha256 + ".glb"), std::ios::binary);
    out.write(map.bytes->data(), static_cast<std::streamsize>(map.bytes->size()));
  }

  MemoryFiles client_files, bare_files;
  auto sizes = alternate(
      pairs, [&] { return measure(*site, client_home, client_files, {TOLVENMARK_BINARY}, {release.trust()}); },
      [&] { return measure(*site, bare_home, bare_files, {BARE_WINDOW_BINARY, trainer_page_url()}); });
  fmt::print("update feed fetched {} times in {} client starts\n", release.feed_requests(), pairs + 1);
  for (auto* side : {&client_files, &bare_files}) {  // not the unmeasured first run of each
    side->whole.erase(side->whole.begin());
    side->mapped.erase(side->mapped.begin());
  }
  fmt::print("memory files, counted whole (median): client {:.1f} MiB (PSS alone had {:.1f} of them), "
             "bare window {:.1f} MiB ({:.1f})\n",
             median(client_files.whole), median(client_files.mapped), median(bare_files.whole),
             median(bare_files.mapped));
  report(sizes, fmt::format("client: memory of the process tree holding four maps{}", written ? ", written" : ""),
         "bare window: memory of the process tree holding the same four", "MiB");
  return 0;
}

}  // namespace
}  // namespace tolvenmark::bench

int main(int argc, char** argv) { return tolvenmark::bench::run(argc, argv); }
