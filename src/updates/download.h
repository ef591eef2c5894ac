// The package download: on request, the pending release's package is fetched into memory with
// its progress in the update submenu's status line, its signature verified, and kept in the State.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"
#include "src/updates/state.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::updates {

inline constexpr std::string_view kDownloadFailedText = "下载或验证失败，请重新下载";

// The whole percentage of `received` out of `size` (at most 100; a product that overflows counts
// as the maximum), or whole megabytes of 1,000,000 bytes without a size.
std::uint64_t progress_number(std::uint64_t received, std::optional<std::uint64_t> size);
// "正在下载更新：" + number + "%" with a size, + " MB" without.
std::string progress_message(std::uint64_t number, bool has_size);

// Starts the download when the status is Available with a pending release; does nothing otherwise.
void start_update_download(shell::App& app);
rt::Task<void> download_update_task(shell::App& app, PendingUpdate release);

}  // namespace tolvenmark::updates
