// map_files: writes the release's stand-in map model files and the texts that describe them.
//
//   map_files catalog FILE          the built-in catalog (dist/map-catalog.json)
//   map_files bundle DIR ORIGIN [FILE...]
//                                   DIR/objects/<sha256>.glb for all 22 files (or only the named
//                                   ones) and DIR/manifest.json, the shipped maps of an installation
//                                   whose asset host is ORIGIN
//
// Output is deterministic: running it again gives the same bytes.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/map_files/glb_maker.h"

namespace fs = std::filesystem;
using tolvenmark::map_files::DigestedMap;
using tolvenmark::Result;
using tolvenmark::fail;

namespace {

Result<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::path tmp = path;
  tmp += ".writing";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return fail(fmt::format("cannot write {}", tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail(fmt::format("cannot rename {}: {}", tmp.string(), ec.message()));
  return {};
}

Result<void> write_text(const fs::path& path, std::string_view text) {
  return write_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A plain http(s) origin: scheme, host and optional port, nothing that would need JSON escaping.
bool is_plain_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("https://")) rest = origin.substr(8);
  else if (origin.starts_with("http://")) rest = origin.substr(7);
  else return false;
  if (rest.empty()) return false;
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
              c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// Builds each file once (those `only` names, or all when it is empty); `sink` sees its bytes (to
// write them) before they are dropped.
template <typename Sink>
Result<std::vector<DigestedMap>> build_all(Sink&& sink, std::span<const std::string_view> only = {}) {
  std::vector<DigestedMap> maps;
  for (const auto& map : tolvenmark::map_files::kReleaseMaps) {
    if (!only.empty() && std::find(only.begin(), only.end(), map.file_name) == only.end()) continue;
    auto glb = tolvenmark::map_files::make_glb(map.slug, map.file_name, map.byte_length);
    if (!glb) return std::unexpected(glb.error());
    DigestedMap digested{map, tolvenmark::map_files::sha256_hex(*glb)};
    if (auto sunk = sink(digested, *glb); !sunk) return std::unexpected(sunk.error());
    maps.push_back(std::move(digested));
  }
  return maps;
}

Result<void> run(std::vector<std::string_view> args) {
  if (args.size() == 2 && args[0] == "catalog") {
    auto maps = build_all([](const DigestedMap&, const std::vector<std::uint8_t>&) -> Result<void> { return {}; });
    if (!maps) return std::unexpected(maps.error());
    return write_text(fs::path(args[1]), tolvenmark::map_files::catalog_text(*maps));
  }
  if (args.size() >= 3 && args[0] == "bundle") {
    const std::span<const std::string_view> only(args.begin() + 3, args.end());
    if (!is_plain_origin(args[2])) return fail(fmt::format("not a plain http(s) origin: {}", args[2]));
    fs::path dir(args[1]);
    std::error_code ec;
    fs::create_directories(dir / "objects", ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", (dir / "objects").string(), ec.message()));
    auto maps = build_all([&dir](const DigestedMap& map, const std::vector<std::uint8_t>& glb) {
      return write_file(dir / "objects" / (map.sha256 + ".glb"), glb);
    }, only);
    if (!maps) return std::unexpected(maps.error());
    if (maps->size() != (only.empty() ? tolvenmark::map_files::kReleaseMaps.size() : only.size())) {
      return fail("a named file is not one of the release's map files");
    }
    return write_text(dir / "manifest.json", tolvenmark::map_files::manifest_text(args[2], *maps));
  }
  return fail("usage: map_files catalog FILE | map_files bundle DIR ORIGIN [FILE...]");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (auto done = run(args); !done) {
    std::fprintf(stderr, "map_files: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
