/*
 * Keeps the map catalog list and its persisted form. Records merge by their (slug, file name) key
 * and are written as compact JSON through a temporary file moved onto catalog.json. Both the
 * compiled-in text and a remembered file are read back through the route rule, and failing records
 * are dropped silently. Saving copies the shared list under its short lock, then writes under the
 * file lock.
 */
#include "src/map_assets/catalog/catalog.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/base/process_output.h"
#include "platform/fs/temp_file.h"
#include "src/map_assets/store.h"
#include "src/map_assets/asset_json.h"
#include "src/map_assets/catalog/builtin_catalog_text.h"

namespace tolvenmark::map_assets {

bool upsert_catalog_entry(std::vector<Asset>& catalog, const Asset& asset) {
  const auto key = catalog_key(asset.path);
  for (auto& entry : catalog) {
    // Paths that differ only in the digest part share a key: /maps/a/<old>/x.glb and
    // /maps/a/<new>/x.glb both give (a, x.glb).
    if (catalog_key(entry.path) != key) continue;
    if (entry.sha256 == asset.sha256 && entry.byteLength == asset.byteLength) return false;
    entry = asset;
    return true;
  }
  // A full list drops a new key silently, while replacements above still happen at 512 entries.
  if (catalog.size() >= kMaxCatalogEntries) return false;
  catalog.push_back(asset);
  return true;
}

std::string catalog_file_text(std::span<const Asset> catalog) {
  std::string text = "[";
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    if (i) text += ',';
    text += asset_json(catalog[i]);
  }
  text += ']';
  return text;
}

std::expected<void, std::string> write_catalog_file(const std::filesystem::path& catalog_file,
                                                    std::span<const Asset> catalog) {
  const auto directory = catalog_file.parent_path();
  if (directory.empty()) return std::unexpected("catalog file has no directory");
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string text = catalog_file_text(catalog);
  auto temp = tolvenmark::fs::TempFile::create(directory, kTempObjectPrefix);
  if (!temp) return std::unexpected(temp.error());
  if (auto written = temp->write(text); !written) return written;
  if (auto flushed = temp->sync(); !flushed) return flushed;
  // Only this last step replaces catalog.json, so an earlier failure leaves the old file as it
  // was.
  return temp->persist(catalog_file);
}

void save_catalog(const std::filesystem::path& catalog_file, std::span<const Asset> catalog) {
  if (!write_catalog_file(catalog_file, catalog)) stderr_line(kCatalogSaveFailed);
}

void save_catalog(const std::filesystem::path& catalog_file, Catalog& catalog) {
  std::lock_guard writing(catalog.file_lock);
  std::vector<Asset> entries;
  {
    std::lock_guard reading(catalog.lock);
    // The list is copied and its lock released before the write, so updates to entries never wait
    // on disk work.
    entries = catalog.entries;
  }
  save_catalog(catalog_file, entries);
}

std::expected<std::vector<Asset>, std::string> catalog_from_text(std::string_view text) {
  auto parsed = parse_asset_list(text);
  if (!parsed) return std::unexpected(std::string(kBuiltinCatalogInvalid));
  std::vector<Asset> kept;
  for (auto& asset : *parsed)
    if (validate_asset_route(asset)) kept.push_back(std::move(asset));
  return kept;
}

std::expected<std::vector<Asset>, std::string> builtin_catalog() { return catalog_from_text(builtin_catalog_text()); }

void merge_remembered_catalog(const std::filesystem::path& catalog_file, std::vector<Asset>& catalog) {
  std::error_code ec;
  const auto length = std::filesystem::file_size(catalog_file, ec);  // follows links
  if (ec || length > kMaxCatalogFileLength) return;
  std::ifstream in(catalog_file, std::ios::binary);
  if (!in) return;
  std::string text;
  // One byte more than the reported size is requested, so growth shows up: a file reported at
  // 1,048,576 bytes that has since grown reads 1,048,577 and is rejected below.
  text.resize(length + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return;
  const auto got = static_cast<std::uint64_t>(in.gcount());
  if (got > kMaxCatalogFileLength) return;  // grew past the limit since its size was read
  text.resize(got);

  auto parsed = parse_asset_list(text);
  if (!parsed) return;
  // The cap counts elements read, not entries kept, so invalid records among the first 512 still
  // use up places.
  const std::size_t considered = std::min(parsed->size(), kMaxCatalogEntries);
  for (std::size_t i = 0; i < considered; ++i)
    if (validate_asset_route((*parsed)[i])) upsert_catalog_entry(catalog, (*parsed)[i]);
}

}  // namespace tolvenmark::map_assets
