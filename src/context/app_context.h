// The application context: everything a configuration file would hold, compiled in and assembled
// once at start into one read-only record.
//
//   auto context = build_app_context(local_pages::make_embedded_pages(),
//                                    main::command_rules());    // on the 8 MiB start-up thread
//   auto shell_context = make_shell_context(context, runtime);  // what the window shell takes
#pragma once

#include <memory>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/types.h"
#include "platform/text/version.h"
#include "src/context/app_config.h"
#include "src/context/permissions.h"
#include "src/local_pages/embedded_pages.h"
#include "src/local_pages/serve.h"

namespace tolvenmark::context {

// The client's package: its name and its version as a semantic version, read from the same constants
// as the configuration.
struct PackageInfo {
  std::string name;
  text::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  local_pages::EmbeddedPages pages;
  shell::WindowIcon default_window_icon;
  PackageInfo package;
  CommandPermissions permissions;
  local_pages::PageServer page_server;  // serves `pages` under `config.content_security_policy`

  AppContext(AppConfig config_, local_pages::EmbeddedPages pages_, shell::WindowIcon icon, PackageInfo package_,
             CommandPermissions permissions_);
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;
};

// Builds the context from the embedded pages (moved in), the rules of the program's command table
// and the program's constants. A constant that does not parse (the version, the trainer site
// pattern) is a defect of the build: the program stops.
std::shared_ptr<const AppContext> build_app_context(local_pages::EmbeddedPages pages,
                                                    std::span<const CommandRule> commands);

// The part of the context the window shell takes; it shares ownership of the context.
shell::ShellContext make_shell_context(std::shared_ptr<const AppContext> context,
                                       std::shared_ptr<rt::Runtime> runtime);

// The trainer-page script (the uncompressed copy) and the built-in map catalog's text.
std::string_view injected_script();
std::string_view map_catalog_text();

}  // namespace tolvenmark::context
