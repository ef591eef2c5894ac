/*
 * Assembles the compiled-in configuration record and the strings derived from it: the local pages'
 * content security policy, the updater settings as compact JSON, and an AppConfig that copies the
 * constants and the build configuration into owned strings.
 */
#include "src/context/app_config.h"


#include "config/build_config.h"
#include "platform/json/value.h"
#include "platform/shell/origins.h"
#include "src/context/client_version.h"

namespace tolvenmark::context {

std::string local_page_policy() {
  // connect-src admits only the IPC scheme source and the IPC origin, so a local page can reach
  // the bridge and no other host.
  std::string policy = "default-src 'self'; connect-src ";
  policy += shell::kIpcSchemeSource;
  policy += ' ';
  policy += shell::kIpcOrigin;
  policy += "; style-src 'self' 'unsafe-inline'; object-src 'none'; frame-src 'none'; base-uri 'none'";
  return policy;
}

std::string UpdaterSettings::to_json() const {
  json::Value settings = {
      {"endpoints", endpoints},
      {"pubkey", pubkey},
      {"windows", {{"installMode", install_mode}}},
  };
  return json::write_compact(settings);
}

AppConfig make_app_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(client_version());
  config.identifier = std::string(kIdentifier);
  config.content_security_policy = local_page_policy();
  config.capabilities.assign(kCapabilityIds.begin(), kCapabilityIds.end());
  config.page_directory = std::string(kPageDirectory);
  config.bundle_icons.assign(kBundleIcons.begin(), kBundleIcons.end());
  // The single endpoint is the release origin with kUpdateFeedPath appended directly, so the
  // origin text must carry no trailing slash of its own.
  config.updater.endpoints = {std::string(config::kBuildConfig.release_origin) + std::string(kUpdateFeedPath)};
  config.updater.pubkey = std::string(config::kBuildConfig.updater_pubkey);
  config.updater.install_mode = std::string(kInstallMode);
  return config;
}

}  // namespace tolvenmark::context
