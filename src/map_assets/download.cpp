#include "src/map_assets/download.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/crypto/sha256.h"
#include "platform/fs/temp_file.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/race.h"
#include "platform/runtime/time.h"
#include "src/map_assets/map_assets.h"
#include "src/map_assets/routing/region.h"

namespace tolvenmark::map_assets {
namespace {

constexpr auto kReportSpacing = std::chrono::milliseconds(100);

LoadOutcome transfer_failure(const net::NetError& error) {
  return LoadOutcome::of(error.kind == net::NetError::Kind::timeout ? LoadCode::timeout : LoadCode::network);
}

LoadOutcome storage() { return LoadOutcome::of(LoadCode::storage); }

struct Settled {
  Content content;
  bool found_in_place = false;  // a concurrent load or a repair had put a good copy there first
};

// The file steps after a verified body: flush, prefer a good copy someone else put in place, move
// the temporary file onto the object file. Blocking; owns the temporary file so that an abandoned
// attempt still removes it once these steps are done.
std::expected<Settled, LoadOutcome> settle_download(std::shared_ptr<tolvenmark::fs::TempFile> temp,
                                                    std::filesystem::path object, Asset asset, Content streamed) {
  if (!temp->sync()) return std::unexpected(storage());
  if (auto present = verify_cached_asset(object, asset)) return Settled{std::move(*present), true};
  std::error_code ec;
  const auto status = std::filesystem::status(object, ec);  // follows links, as an open would
  if (std::filesystem::exists(status)) {
    // Only a file is replaced: a directory in that place ends the attempt.
    if (std::filesystem::is_directory(status)) return std::unexpected(storage());
    std::filesystem::remove(object, ec);
    if (ec) return std::unexpected(storage());
  } else if (std::filesystem::is_symlink(std::filesystem::symlink_status(object, ec))) {
    std::filesystem::remove(object, ec);  // a dangling link: its target does not exist
    if (ec) return std::unexpected(storage());
  }
  if (!temp->persist(object)) return std::unexpected(storage());
  return Settled{std::move(streamed), false};
}

// Writes one piece of the body to the temporary file (starting the disk's writing of it at once)
// and to the content on the blocking pool: a slow disk holds a pool thread, never one of the workers
// that every task, the watchdog and the page's answers share. The buffer is the one the HTTP client
// received into; it comes back with the write, for the client to receive into again.
rt::Task<std::optional<std::vector<std::byte>>> write_piece(std::shared_ptr<tolvenmark::fs::TempFile> temp,
                                                            std::shared_ptr<tolvenmark::fs::BytesFill> content,
                                                            std::vector<std::byte> piece) {
  auto write = [temp, content, bytes = std::move(piece)]() mutable -> std::optional<std::vector<std::byte>> {
    if (!temp->write(std::span<const std::byte>(bytes))) return std::nullopt;
    temp->start_write_back();  // the disk writes while the rest streams in, not all at the final sync
    const std::span<const std::uint8_t> as_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!content->append(as_bytes)) return std::nullopt;
    return std::move(bytes);
  };
  auto written = co_await rt::run_blocking(std::move(write));
  if (!written) co_return std::nullopt;
  co_return std::move(*written);
}

rt::Task<void> hash_piece(crypto::Sha256& hash, std::span<const std::byte> piece) {
  hash.update(piece);
  co_return;
}

}  // namespace

rt::Task<DownloadResult> download_asset(std::shared_ptr<MapAssets> assets, std::string url, Asset asset,
                                        ProgressSink progress) {
  net::Headers headers;
  with_cache_control(headers, "no-cache");
  auto request = assets->http.get(std::move(url), std::move(headers));
  auto answered = co_await std::move(request);
  if (!answered) co_return std::unexpected(transfer_failure(answered.error()));
  // Held in an optional so that the connection can be let go before the file work.
  std::optional<net::Response> response(std::move(*answered));
  const int status = response->status();
  if (status < 200 || status > 299) co_return std::unexpected(LoadOutcome::http(static_cast<std::uint16_t>(status)));

  const auto& cache = assets->dirs.cache;
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  if (ec) co_return std::unexpected(storage());
  auto created = tolvenmark::fs::TempFile::create(cache, kPartialDownloadPrefix, kPartialDownloadSuffix);
  if (!created) co_return std::unexpected(storage());
  auto temp = std::make_shared<tolvenmark::fs::TempFile>(std::move(*created));
  auto filling = tolvenmark::fs::BytesFill::create();
  if (!filling) co_return std::unexpected(storage());
  auto content = std::make_shared<tolvenmark::fs::BytesFill>(std::move(*filling));

  crypto::Sha256 hash;
  std::uint64_t total = 0;
  // The piece received last, hashed and not yet written: it is written on the pool while the next
  // one is hashed here, so that hashing and the two writes of each byte overlap instead of taking
  // turns. The pieces are written in order, one write at a time.
  std::optional<std::vector<std::byte>> unwritten;
  auto last_report = co_await rt::steady_now();
  progress(kDownloadSource, 0);
  while (true) {
    auto received = co_await response->next_buffer();
    if (!received) co_return std::unexpected(transfer_failure(received.error()));
    if (!*received) break;
    auto piece = std::move(**received);
    total += piece.size();
    // Cut off before writing, so the temporary file never holds more than the asset's length.
    if (total > asset.byteLength) co_return std::unexpected(LoadOutcome::size(total));
    if (unwritten) {
      auto writing = write_piece(temp, content, std::move(*unwritten));
      auto hashing = hash_piece(hash, piece);
      auto overlapped = rt::both(std::move(writing), std::move(hashing));
      auto done = co_await std::move(overlapped);
      if (!done.first) co_return std::unexpected(storage());
      response->reuse(std::move(*done.first));
    } else {
      hash.update(piece);
    }
    unwritten = std::move(piece);
    const auto now = co_await rt::steady_now();
    if (now - last_report >= kReportSpacing) {
      progress(kDownloadSource, total);
      last_report = now;
    }
  }
  if (unwritten) {
    auto writing = write_piece(temp, content, std::move(*unwritten));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(storage());
  }
  if (total != asset.byteLength) co_return std::unexpected(LoadOutcome::size(total));
  // A digest mismatch is reported like a wrong length, and retried the same way.
  if (hash.finish_hex() != asset.sha256) co_return std::unexpected(LoadOutcome::size(total));
  response.reset();  // the transfer is complete; let its connection go before the file work
  auto sealed = std::move(*content).seal();
  content.reset();
  if (!sealed) co_return std::unexpected(storage());

  auto settle = [temp, object = object_path(cache, asset), asset, streamed = std::move(*sealed)]() mutable {
    return settle_download(std::move(temp), object, asset, std::move(streamed));
  };
  auto settled = co_await rt::run_blocking(std::move(settle));
  temp.reset();
  if (!settled) co_return std::unexpected(storage());
  if (!*settled) co_return std::unexpected(settled->error());
  if (!(*settled)->found_in_place) progress(kDownloadSource, total);
  co_return std::move((*settled)->content);
}

}  // namespace tolvenmark::map_assets
