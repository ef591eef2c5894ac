/*
 * Assembles the read-only application context once. The configuration, the version parsed from it,
 * the command permissions and a rendered window icon go into one shared AppContext.
 * make_shell_context then hands the shell pointers into that same object. A constant that fails to
 * parse is treated as a defect of the build, which prints one line and aborts instead of returning
 * an error.
 */
#include "src/context/app_context.h"

#include <cstdio>
#include <cstdlib>

#include "platform/base/process_output.h"
#include "src/context/window_icon.h"
#include "src/local_pages/embedded_data.h"
#include "platform/text/version.h"

namespace tolvenmark::context {

namespace {

[[noreturn]] void build_defect(const std::string& text) {
  stderr_line("the compiled-in context is broken: " + text);
  std::abort();
}

}  // namespace

// page_server is declared last, so it is built from the members pages and config after they hold
// the moved-in values, not from the moved-from parameters. Declaring it earlier would break that.
AppContext::AppContext(AppConfig config_, local_pages::EmbeddedPages pages_, shell::WindowIcon icon,
                       PackageInfo package_, CommandPermissions permissions_)
    : config(std::move(config_)),
      pages(std::move(pages_)),
      default_window_icon(std::move(icon)),
      package(std::move(package_)),
      permissions(std::move(permissions_)),
      page_server(pages, config.content_security_policy) {}

std::shared_ptr<const AppContext> build_app_context(local_pages::EmbeddedPages pages,
                                                    std::span<const CommandRule> commands) {
  AppConfig config = make_app_config();

  auto version = text::parse_version(config.version);
  if (!version) build_defect("the version " + config.version + " is not a semantic version");
  PackageInfo package{
      .name = config.product_name,
      .version = std::move(*version),
      .authors = "",
      .description = std::string(kDescription),
      .package_name = std::string(kPackageName),
  };

  auto permissions = build_command_permissions(commands);
  if (!permissions) build_defect(permissions.error());

  // The icon is rendered on every start as a square RGBA buffer, kWindowIconSize pixels on each
  // side.
  shell::WindowIcon icon{kWindowIconSize, kWindowIconSize, render_emblem(kWindowIconSize)};
  return std::make_shared<const AppContext>(std::move(config), std::move(pages), std::move(icon),
                                            std::move(package), std::move(*permissions));
}

shell::ShellContext make_shell_context(std::shared_ptr<const AppContext> context,
                                       std::shared_ptr<rt::Runtime> runtime) {
  shell::ShellContext shell_context;
  shell_context.product_name = context->config.product_name;
  shell_context.version = context->config.version;
  shell_context.identifier = context->config.identifier;
  shell_context.icon = context->default_window_icon;
  // These are aliasing constructors. pages and gate point at members of the context but share
  // ownership of the whole context, so it stays alive while the shell holds either one.
  shell_context.pages = std::shared_ptr<const shell::LocalPageServer>(context, &context->page_server);
  shell_context.gate = std::shared_ptr<const shell::CommandGate>(context, &context->permissions);
  shell_context.runtime = std::move(runtime);
  return shell_context;
}

std::string_view injected_script() { return local_pages::embedded::kInjectedScript; }
std::string_view map_catalog_text() { return local_pages::embedded::kMapCatalog; }

}  // namespace tolvenmark::context
