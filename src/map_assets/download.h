// One attempt to fetch one map file from one URL: streamed through SHA-256 into a temporary file
// in the download cache and into the sealed content the caller gets, checked for its exact length
// and digest, then moved onto its content-addressed name. The file is never read back: the content
// is the very bytes that were hashed. The caller picks the URL (routing/host_order.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"
#include "src/map_assets/asset.h"
#include "src/map_assets/verify.h"
#include "src/map_assets/load_outcome.h"

namespace tolvenmark::map_assets {

class MapAssets;

// The content, or the failure as code, bytes received and status.
using DownloadResult = std::expected<Content, LoadOutcome>;

// Receives ("download", bytes so far): at the start, at most every 100 ms while the body streams
// (a chunk that completes sooner is reported with a later one), and once at the end.
using ProgressSink = std::function<void(std::string_view source, std::uint64_t received)>;

inline constexpr std::string_view kDownloadSource = "download";

// May be abandoned at any await point (a cancelled load): the HTTP request is dropped and the
// temporary file removed. The download cache directory is created when missing.
rt::Task<DownloadResult> download_asset(std::shared_ptr<MapAssets> assets, std::string url, Asset asset,
                                        ProgressSink progress);

}  // namespace tolvenmark::map_assets
