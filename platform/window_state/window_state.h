// The window-position store: the placement of each window (size, position, maximized and
// fullscreen state), kept in one JSON file in the configuration directory, so that a window comes
// back where the user left it. Labels on the deny list are neither restored nor stored.
//
//   WindowStateStore store(config_dir / ".window-state.json", {"library"});
//   TM_TRY_VOID(store.load());                  // a missing file is an empty store
//   if (auto saved = store.restored("main")) { ...place the new window... }
//   store.remember("main", placement);          // as the window moves
//   TM_TRY_VOID(store.save());                  // at exit
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace tolvenmark::window_state {

// Physical pixels: the inner (client) size and the outer position of the window while it was last
// neither maximized nor fullscreen, and the two states themselves. The position is absent where the
// display tells no window where it is (Wayland); x and y are both there or both absent.
struct SavedPlacement {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::int32_t> x{};
  std::optional<std::int32_t> y{};
  bool maximized = false;
  bool fullscreen = false;
  friend bool operator==(const SavedPlacement&, const SavedPlacement&) = default;
};

using Placements = std::map<std::string, SavedPlacement, std::less<>>;

// The file's text: {"main":{"width":..,"height":..,"x":..,"y":..,"maximized":..,"fullscreen":..}},
// x and y left out of a placement without a position.
std::string to_json(const Placements& placements);
// Reads the file's text. An entry that is not a well-formed placement (a missing member, x without y
// or y without x, a value out of range) is skipped, so one damaged window does not lose the others; text that is not a
// JSON object fails.
Result<Placements> from_json(std::string_view text);

class WindowStateStore {
 public:
  WindowStateStore(std::filesystem::path file, std::vector<std::string> denylist);

  const std::filesystem::path& file() const { return file_; }
  bool denied(std::string_view label) const;

  // Reads the file; a missing file leaves the store empty. Temporary files that a killed save left
  // beside it are removed first. An unreadable file fails and leaves the
  // store empty.
  Result<void> load();
  // Writes every remembered placement through a temporary file, flushed and renamed onto the file
  // (the directory is created first).
  Result<void> save() const;

  // The placement to restore for a new window; none for a denied label or an unknown one.
  std::optional<SavedPlacement> restored(std::string_view label) const;
  // Keeps the window's current placement; ignored for a denied label.
  void remember(std::string_view label, const SavedPlacement& placement);

 private:
  std::filesystem::path file_;
  std::vector<std::string> denylist_;
  mutable std::mutex mutex_;
  Placements placements_;
};

}  // namespace tolvenmark::window_state
