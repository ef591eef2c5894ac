// The update settings of this build: the feed and key of the compiled-in context, the running
// version, the platform entries of the manifest, and the client's own command-line arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/updates/state.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::updates {

// The installer kind of a Linux installation: the per-user self-extracting installer, which can
// replace its own installation without root (packaging/, CPack's STGZ generator).
inline constexpr std::string_view kInstallerKind = "stgz";

// The manifest entries the updater looks for, in order: "linux-" + the machine's architecture +
// "-" + the installer kind, then "linux-" + the architecture.
std::vector<std::string> platform_keys(std::string_view architecture, std::string_view installer_kind);

UpdateSettings default_update_settings(const shell::App& app);

}  // namespace tolvenmark::updates
