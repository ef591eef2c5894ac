// Where the engine keeps what sites store (cookies, local storage, IndexedDB, service workers, the
// HTTP cache), so that a site finds it again at the next start. Main thread only.
//
//   WebKitWebsiteDataManager* manager = engine_data_manager(profile_directory, identifier);
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvenmark::shell::gtk {

// The engine's folders of one profile.
struct EngineFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
  std::filesystem::path cookies;  // the cookie store, a file
};

// For a temporary profile, its directory (with the cache in "cache" and the cookies beside the
// data); otherwise "webview" in the per-user data and cache directories of `identifier`. Nothing
// when those cannot be resolved.
std::optional<EngineFolders> engine_folders(const std::optional<std::filesystem::path>& profile_directory,
                                            std::string_view identifier);

// Moves what the engine kept for earlier versions, in folders named after the program in the
// per-user data and cache directories, into the ordinary profile's folders: once, entry by entry,
// never over what is there already (platform/fs/earlier_data.h). The number of entries moved.
int take_earlier_engine_data(const EngineFolders& folders);

// A new data manager that keeps everything in `folders` with the cookies in its SQLite store; when
// there are no folders, one that keeps nothing on disk.
WebKitWebsiteDataManager* engine_data_manager(const std::optional<EngineFolders>& folders);

}  // namespace tolvenmark::shell::gtk
