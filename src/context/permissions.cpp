#include "src/context/permissions.h"

#include <algorithm>
#include <array>

#include "config/build_config.h"
#include "platform/shell/origins.h"
#include "platform/url/url.h"

namespace tolvenmark::context {

namespace {

// The eight commands of the program, in the order of the application manifest.
constexpr std::array<std::string_view, 8> kCommands{
    "cancel_map_asset",   "connection_action", "export_diagnostics",  "list_map_library",
    "load_map_asset",     "repair_map_library", "save_movement_log",  "save_settings_export",
};

struct Capability {
  std::string_view id;
  bool local;  // otherwise: remote, the trainer site pattern
  std::vector<std::string_view> windows;
  std::vector<std::string_view> permissions;
};

const std::vector<Capability>& capabilities() {
  static const std::vector<Capability> table{
      {"map-assets", false, {"main"}, {"allow-load-map-asset", "allow-cancel-map-asset"}},
      {"local-support",
       true,
       {"main", "library"},
       {"allow-connection-action", "allow-export-diagnostics", "allow-list-map-library",
        "allow-repair-map-library"}},
      {"settings-files", false, {"main"}, {"allow-save-settings-export"}},
      {"movement-logs", false, {"main"}, {"allow-save-movement-log"}},
  };
  return table;
}

PermissionManifest app_manifest() {
  PermissionManifest manifest;
  for (auto command : kCommands) {
    manifest.permissions[permission_id("allow", command)].allow.emplace_back(command);
    manifest.permissions[permission_id("deny", command)].deny.emplace_back(command);
  }
  return manifest;
}

// The shell's own page-reachable commands (the alert and confirm replacements), carried so that
// their permission names are known; nothing grants them.
PermissionManifest dialog_manifest() {
  PermissionManifest manifest;
  for (auto command : {shell::kDialogMessageCommand, shell::kDialogConfirmCommand}) {
    auto name = command.substr(command.find(':') + 1);
    manifest.permissions["allow-" + std::string(name)].allow.emplace_back(command);
    manifest.permissions["deny-" + std::string(name)].deny.emplace_back(command);
  }
  return manifest;
}

bool matches(const CommandGrant& grant, const shell::CommandOrigin& origin) {
  if (grant.context.local) {
    if (!origin.local) return false;
  } else {
    if (origin.local || !grant.context.remote) return false;
    auto page = url::parse(origin.page_url);
    if (!page || !grant.context.remote->pattern.test(*page)) return false;
  }
  auto window = std::any_of(grant.windows.begin(), grant.windows.end(),
                            [&](const std::string& p) { return label_matches(p, origin.window_label); });
  auto webview = std::any_of(grant.webviews.begin(), grant.webviews.end(),
                             [&](const std::string& p) { return label_matches(p, origin.webview_label); });
  return window || webview;
}

}  // namespace

std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += '-';
  for (char c : command) id += (c == '_' ? '-' : c);
  return id;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one backtrack point: enough for "*" and "?".
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string trainer_site_pattern() { return std::string(config::kBuildConfig.site_origin) + "/*"; }

const CommandGrant* CommandPermissions::find_grant(std::string_view command,
                                                   const shell::CommandOrigin& origin) const {
  if (auto refused = denied.find(command); refused != denied.end()) {
    for (const auto& grant : refused->second) {
      if (matches(grant, origin)) return nullptr;
    }
  }
  auto grants = allowed.find(command);
  if (grants == allowed.end()) return nullptr;
  for (const auto& grant : grants->second) {
    if (matches(grant, origin)) return &grant;
  }
  return nullptr;
}

bool CommandPermissions::admits(std::string_view command, const shell::CommandOrigin& origin) const {
  return find_grant(command, origin) != nullptr;
}

Result<CommandPermissions> build_command_permissions() {
  CommandPermissions permissions;
  permissions.manifests.emplace(std::string(kAppManifestKey), app_manifest());
  permissions.manifests.emplace("dialog", dialog_manifest());
  const auto& manifest = permissions.manifests.at(std::string(kAppManifestKey));

  for (const auto& capability : capabilities()) {
    for (auto permission_name : capability.permissions) {
      auto permission = manifest.permissions.find(permission_name);
      if (permission == manifest.permissions.end()) {
        return fail("capability " + std::string(capability.id) + " names the unknown permission " +
                    std::string(permission_name));
      }
      for (const auto& command : permission->second.allow) {
        CommandGrant grant;
        grant.context.local = capability.local;
        if (!capability.local) {
          auto pattern = url::parse_remote_url_pattern(trainer_site_pattern());
          if (!pattern) return fail("the trainer site pattern does not compile: " + pattern.error().message);
          grant.context.remote = std::move(*pattern);
        }
        for (auto window : capability.windows) grant.windows.emplace_back(window);
        std::sort(grant.windows.begin(), grant.windows.end());
        permissions.allowed[command].push_back(std::move(grant));
      }
    }
  }
  return permissions;
}

}  // namespace tolvenmark::context
