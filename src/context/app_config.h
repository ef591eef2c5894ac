// The compiled-in configuration of the client: identity, the local pages' content security policy,
// the capability identifiers, build paths and the update settings. Host names come from the build
// configuration record (config/build_config.h), nowhere else.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tolvenmark::context {

inline constexpr std::string_view kProductName = "Tolvenmark";
inline constexpr std::string_view kIdentifier = "com.tolvenmark.desktop";
inline constexpr std::string_view kDescription = "Tolvenmark 在线训练器客户端";
inline constexpr std::string_view kPackageName = "tolvenmark-desktop";
inline constexpr std::string_view kPageDirectory = "../dist";
inline constexpr std::array<std::string_view, 3> kBundleIcons{"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
inline constexpr std::array<std::string_view, 4> kCapabilityIds{"map-assets", "local-support", "settings-files",
                                                                "movement-logs"};
inline constexpr std::string_view kUpdateFeedPath = "/brassel/tolvenmark-desktop/stable/latest.json";
inline constexpr std::string_view kInstallMode = "passive";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // one https URL: there is no second feed to fall back to
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string install_mode;            // the installer's mode on Windows ("passive")

  // The settings as the updater reads them: {"endpoints":[...],"pubkey":"...","windows":{"installMode":"passive"}}.
  std::string to_json() const;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  std::vector<std::string> capabilities;
  std::string page_directory;
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
};

// The policy of the local pages, without the script-src directive the serving adds per page.
std::string local_page_policy();

AppConfig make_app_config();

}  // namespace tolvenmark::context
