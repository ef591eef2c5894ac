#include "platform/shell/gtk/engine_data.h"

#include <array>

#include "platform/fs/earlier_data.h"
#include "platform/fs/user_dirs.h"

namespace tolvenmark::shell::gtk {

namespace {

constexpr std::string_view kEngineFolder = "webview";
constexpr std::string_view kCacheFolder = "cache";
constexpr std::string_view kCookieStore = "cookies.sqlite";
// Earlier versions left the folders to the engine, which names them after the program.
constexpr std::string_view kEarlierFolder = "tolvenmark";
// What the engine writes into its data and cache folders (WebKitGTK 2.4x and later). Nothing else
// in a folder of that name is taken: it may be the user's own.
constexpr std::array<std::string_view, 8> kEngineDataEntries = {
    "localstorage", "databases", "storage", "mediakeys", "hsts-storage.sqlite", "deviceidhashsalts",
    "itp",          "serviceworkers"};
constexpr std::array<std::string_view, 4> kEngineCacheEntries = {"WebKitCache", "CacheStorage", "hsts-storage.sqlite",
                                                                 "applications"};

}  // namespace

std::optional<EngineFolders> engine_folders(const std::optional<std::filesystem::path>& profile_directory,
                                            std::string_view identifier) {
  if (profile_directory) {
    return EngineFolders{.data = *profile_directory,
                         .cache = *profile_directory / kCacheFolder,
                         .cookies = *profile_directory / kCookieStore};
  }
  auto data = fs::local_data_dir(identifier);
  auto cache = fs::cache_dir(identifier);
  if (!data || !cache) return std::nullopt;
  return EngineFolders{
      .data = *data / kEngineFolder, .cache = *cache / kEngineFolder, .cookies = *data / kEngineFolder / kCookieStore};
}

int take_earlier_engine_data(const EngineFolders& folders) {
  int moved = 0;
  if (auto earlier = fs::local_data_dir(kEarlierFolder)) {
    moved += fs::move_earlier_entries(*earlier, folders.data, kEngineDataEntries);
  }
  if (auto earlier = fs::cache_dir(kEarlierFolder)) {
    moved += fs::move_earlier_entries(*earlier, folders.cache, kEngineCacheEntries);
  }
  return moved;
}

WebKitWebsiteDataManager* engine_data_manager(const std::optional<EngineFolders>& folders) {
  if (!folders) return webkit_website_data_manager_new_ephemeral();
  // The cookie store's folder is not made by the engine; like the engine's own, nobody else may enter it.
  (void)fs::private_dir(folders->cookies.parent_path());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", folders->data.c_str(), "base-cache-directory", folders->cache.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               folders->cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return manager;
}

}  // namespace tolvenmark::shell::gtk
