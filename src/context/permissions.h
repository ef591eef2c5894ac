// The command capability table: which page command may run from which window and which kind of page.
// Built once with the context from the program's command table (src/main/command_table.h, each
// entry's CommandRule), already resolved to one grant per command; the IPC bridge asks `admits`
// about every call before the dispatcher sees it.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/shell/admission.h"
#include "platform/url/pattern.h"

namespace tolvenmark::context {

// The application's own permission manifest key.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// The kind of page a command may be called from: the local pages, or the trainer site (its origin
// followed by "/*").
enum class PageKind { local, trainer_site };

// Who may call one command: its name, the kind of page and the window labels (exact labels).
struct CommandRule {
  std::string_view name;
  PageKind page = PageKind::local;
  std::span<const std::string_view> windows;
};

struct Permission {
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct PermissionManifest {
  std::optional<std::vector<std::string>> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, std::vector<std::string>, std::less<>> permission_sets;
};

// Where a grant applies: the local pages, or remote pages matching a URL pattern.
struct GrantContext {
  bool local = true;
  std::optional<url::RemoteUrlPattern> remote;  // present when not local
};

struct CommandGrant {
  GrantContext context;
  std::vector<std::string> windows;   // window-label glob patterns
  std::vector<std::string> webviews;  // webview-label glob patterns
};

class CommandPermissions final : public shell::CommandGate {
 public:
  std::map<std::string, PermissionManifest, std::less<>> manifests;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  bool has_app_manifest = true;

  // The first grant of the command that matches the caller, or null.
  const CommandGrant* find_grant(std::string_view command, const shell::CommandOrigin& origin) const;
  bool admits(std::string_view command, const shell::CommandOrigin& origin) const override;
};

// "allow-load-map-asset" for "load_map_asset".
std::string permission_id(std::string_view prefix, std::string_view command);

// Glob match of a label: "*" any run of characters, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

// The trainer site's pattern text: the site origin followed by "/*".
std::string trainer_site_pattern();

// Resolves the rules into grants, behind an application manifest with an allow and a deny permission
// for each command; each trainer-site grant compiles its own copy of the trainer site pattern.
// Fails with the pattern error.
Result<CommandPermissions> build_command_permissions(std::span<const CommandRule> rules);

}  // namespace tolvenmark::context
