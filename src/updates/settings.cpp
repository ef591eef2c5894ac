#include "src/updates/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>

#include "config/build_config.h"
#include "platform/base/architecture.h"
#include "platform/fs/user_dirs.h"
#include "platform/shell/app.h"
#include "platform/url/url.h"
#include "src/context/app_config.h"

namespace tolvenmark::updates {

namespace {

// The arguments this process was started with, without the program itself.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    arguments.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

// Only a test build may reach its release host over plain http, and only on a loopback address.
std::optional<std::string> plain_http_origin(const std::string& endpoint) {
  if (!config::kBuildConfig.test_build) return std::nullopt;
  auto parsed = url::parse(endpoint);
  if (!parsed || parsed->scheme() != "http") return std::nullopt;
  const auto host = parsed->hostname();
  if (host != "127.0.0.1" && host != "[::1]" && host != "localhost") return std::nullopt;
  return parsed->origin().serialize();
}

// A test build may trust the CA of a loopback release host that a test names; a release build never.
std::optional<std::filesystem::path> test_ca_file() {
  if (!config::kBuildConfig.test_build) return std::nullopt;
  const char* file = std::getenv("TOLVENMARK_TEST_CA_FILE");
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::filesystem::path(file);
}

}  // namespace

std::vector<std::string> platform_keys(std::string_view architecture, std::string_view installer_kind) {
  const std::string platform = "linux-" + std::string(architecture);
  return {platform + "-" + std::string(installer_kind), platform};
}

UpdateSettings default_update_settings(const shell::App& app) {
  const auto config = context::make_app_config();
  UpdateSettings settings;
  settings.updater.endpoint = config.updater.endpoints.front();
  settings.updater.pubkey = config.updater.pubkey;
  settings.updater.current_version = app.context().version;
  settings.updater.platform_keys = platform_keys(build_architecture(), kInstallerKind);
  settings.updater.check_timeout = std::chrono::seconds(15);
  settings.updater.arguments = own_arguments();
  // The installation this client runs from is the one an update replaces.
  if (auto prefix = fs::installation_prefix()) settings.updater.install_prefix = *prefix;
  settings.updater.plain_http_origin = plain_http_origin(settings.updater.endpoint);
  settings.updater.ca_file = test_ca_file();
  settings.download_timeout = std::chrono::seconds(600);
  return settings;
}

}  // namespace tolvenmark::updates
