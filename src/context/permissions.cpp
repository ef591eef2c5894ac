/*
 * Turns the program's command rules into the gate the IPC bridge consults. Each rule gets an allow
 * and a deny permission in the application manifest. Each command named in a rule's allow
 * permission becomes a CommandGrant for that rule's page kind and windows. find_grant checks the
 * caller against the deny grants before the allow grants, matching labels as globs and remote
 * pages against the trainer-site URL pattern.
 */
#include "src/context/permissions.h"

#include <algorithm>

#include "config/build_config.h"
#include "platform/shell/origins.h"
#include "platform/url/url.h"

namespace tolvenmark::context {

namespace {

PermissionManifest app_manifest(std::span<const CommandRule> rules) {
  PermissionManifest manifest;
  for (const auto& rule : rules) {
    // Keys are spelled through permission_id, the same spelling build_command_permissions later
    // looks up with at(), so the two must stay in step or that lookup throws.
    manifest.permissions[permission_id("allow", rule.name)].allow.emplace_back(rule.name);
    manifest.permissions[permission_id("deny", rule.name)].deny.emplace_back(rule.name);
  }
  return manifest;
}

// The shell's own page-reachable commands (the alert and confirm replacements), carried so that
// their permission names are known; nothing grants them.
PermissionManifest dialog_manifest() {
  PermissionManifest manifest;
  for (auto command : {shell::kDialogMessageCommand, shell::kDialogConfirmCommand}) {
    // Without a ':', find yields npos and npos + 1 wraps to 0, so the whole command becomes the
    // permission name.
    auto name = command.substr(command.find(':') + 1);
    manifest.permissions["allow-" + std::string(name)].allow.emplace_back(command);
    manifest.permissions["deny-" + std::string(name)].deny.emplace_back(command);
  }
  return manifest;
}

// The page kinds must agree first. A remote caller's page URL must also parse and match the
// grant's pattern. After that, either a window or a webview label pattern must match.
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

// On a mismatch after a '*', the star absorbs one more label character and matching retries. For
// "ma*n" against "main", the star is recorded before 'i', 'n' fails against 'i', then l resumes at
// 3 and 'n' matches.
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
  // A matching deny grant refuses the call even when an allow grant would admit it.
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

Result<CommandPermissions> build_command_permissions(std::span<const CommandRule> rules) {
  CommandPermissions permissions;
  permissions.manifests.emplace(std::string(kAppManifestKey), app_manifest(rules));
  permissions.manifests.emplace("dialog", dialog_manifest());
  const auto& manifest = permissions.manifests.at(std::string(kAppManifestKey));

  for (const auto& rule : rules) {
    // Each rule is granted through its own allow permission, as a capability naming it would be.
    const auto& permission = manifest.permissions.at(permission_id("allow", rule.name));
    for (const auto& command : permission.allow) {
      CommandGrant grant;
      // The rule's windows are exact labels but are later matched as glob patterns. webviews stays
      // empty here, so admission goes by window label alone.
      grant.context.local = rule.page == PageKind::local;
      if (!grant.context.local) {
        // The pattern is compiled again for every trainer-site grant, and the first failure ends
        // the whole build with its message.
        auto pattern = url::parse_remote_url_pattern(trainer_site_pattern());
        if (!pattern) return fail("the trainer site pattern does not compile: " + pattern.error().message);
        grant.context.remote = std::move(*pattern);
      }
      for (auto window : rule.windows) grant.windows.emplace_back(window);
      std::sort(grant.windows.begin(), grant.windows.end());
      permissions.allowed[command].push_back(std::move(grant));
    }
  }
  return permissions;
}

}  // namespace tolvenmark::context
