/*
 * Keeps the last known placement of each window, keyed by label, and persists the whole map as one
 * JSON object file. load reads and validates the file into placements_, remember and restored edit
 * and query that map, and save writes a snapshot through a temporary file that is synced and then
 * persisted onto the target. One mutex guards placements_, while the denylist is fixed at
 * construction and read without it. Labels on the denylist are never stored, returned or carried
 * over from a file.
 */
#include "platform/window_state/window_state.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "platform/fs/stale_files.h"
#include "platform/fs/temp_file.h"
#include "platform/json/value.h"

namespace tolvenmark::window_state {

namespace {
// The temporary file of a save, renamed onto the store's file; one left by a kill goes at the next load.
constexpr std::string_view kTempPrefix = ".window-state";
constexpr std::string_view kTempSuffix = ".tmp";
}  // namespace

namespace {

using Json = json::Value;

template <typename T>
std::optional<T> integer_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // Unsigned and signed JSON integers are checked against T's range separately, so for uint32 a
  // width of -1 fails the lower bound and 5000000000 fails the upper.
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(value);
  }
  auto value = found->get<std::int64_t>();
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

std::optional<bool> bool_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<SavedPlacement> placement_from(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto width = integer_member<std::uint32_t>(object, "width");
  auto height = integer_member<std::uint32_t>(object, "height");
  auto maximized = bool_member(object, "maximized");
  auto fullscreen = bool_member(object, "fullscreen");
  // All four of these are required, and a missing or mistyped one drops the entry.
  if (!width || !height || !maximized || !fullscreen) return std::nullopt;
  // A placement without a position has neither x nor y; one of them alone, or a bad value, is damage.
  const bool has_x = object.contains("x"), has_y = object.contains("y");
  if (has_x != has_y) return std::nullopt;
  SavedPlacement placement{*width, *height, std::nullopt, std::nullopt, *maximized, *fullscreen};
  if (has_x) {
    placement.x = integer_member<std::int32_t>(object, "x");
    placement.y = integer_member<std::int32_t>(object, "y");
    // When both coordinates are present, either one out of int32 range or not an integer rejects
    // the whole entry.
    if (!placement.x || !placement.y) return std::nullopt;
  }
  return placement;
}

}  // namespace

std::string to_json(const Placements& placements) {
  Json root = Json::object();
  for (const auto& [label, placement] : placements) {
    Json entry{{"width", placement.width}, {"height", placement.height}};
    // No made-up position for a window whose position was never known.
    if (placement.x && placement.y) {
      entry["x"] = *placement.x;
      entry["y"] = *placement.y;
    }
    entry["maximized"] = placement.maximized;
    entry["fullscreen"] = placement.fullscreen;
    root[label] = std::move(entry);
  }
  return json::write_compact(root);
}

Result<Placements> from_json(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->is_object()) return fail("the window-state file is not a JSON object");
  const Json& root = *parsed;
  Placements placements;
  for (const auto& [label, value] : root.items()) {
    // Damaged entries are skipped one by one, so a single bad window does not lose the others;
    // only a root that is not an object fails.
    if (auto placement = placement_from(value)) placements.emplace(label, *placement);
  }
  return placements;
}

WindowStateStore::WindowStateStore(std::filesystem::path file, std::vector<std::string> denylist)
    : file_(std::move(file)), denylist_(std::move(denylist)) {}

bool WindowStateStore::denied(std::string_view label) const {
  return std::find(denylist_.begin(), denylist_.end(), label) != denylist_.end();
}

Result<void> WindowStateStore::load() {
  fs::remove_stale_files(file_.parent_path(),
                         [](std::string_view name) { return fs::is_temp_file_name(name, kTempPrefix, kTempSuffix); });
  std::error_code error;
  if (!std::filesystem::exists(file_, error)) {
    std::lock_guard lock(mutex_);
    placements_.clear();
    return {};
  }
  std::ifstream in(file_, std::ios::binary);
  // Unlike a parse failure below, an unreadable file leaves the current placements as they were.
  if (!in) return fail("cannot read " + file_.string());
  std::ostringstream text;
  text << in.rdbuf();
  auto placements = from_json(text.str());
  std::lock_guard lock(mutex_);
  if (!placements) {
    placements_.clear();
    return fail(placements.error());
  }
  // A denied label found in the file (written by an older build) is not carried forward.
  std::erase_if(*placements, [this](const auto& entry) { return denied(entry.first); });
  placements_ = std::move(*placements);
  return {};
}

Result<void> WindowStateStore::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Serialises under the lock and then does all file work without it, so remember and restored
    // are not held up by disk I/O.
    text = to_json(placements_);
  }
  auto directory = file_.parent_path();
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail("cannot create " + directory.string() + ": " + error.message());
  // Each step returns its error early, and the target file is persisted only after the new text
  // has been written and synced.
  auto temp = TM_TRY(fs::TempFile::create(directory, kTempPrefix, kTempSuffix));
  TM_TRY_VOID(temp.write(text));
  TM_TRY_VOID(temp.sync());
  TM_TRY_VOID(temp.persist(file_));
  return {};
}

std::optional<SavedPlacement> WindowStateStore::restored(std::string_view label) const {
  // The denylist is checked before locking because nothing changes it after construction.
  if (denied(label)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = placements_.find(label);
  if (found == placements_.end()) return std::nullopt;
  return found->second;
}

void WindowStateStore::remember(std::string_view label, const SavedPlacement& placement) {
  if (denied(label)) return;
  std::lock_guard lock(mutex_);
  // A later placement for the same label overwrites the earlier one.
  placements_.insert_or_assign(std::string(label), placement);
}

}  // namespace tolvenmark::window_state
