// The update settings of this build: the feed and key of the compiled-in context, the running
// version, the platform entries of the manifest, and the client's own command-line arguments.
#pragma once

#include "src/updates/state/state.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::updates {

// The manifest entries the updater looks for, in order: the installer kind first, then the plain
// platform.
inline constexpr std::string_view kInstallerPlatformKey = "windows-x86_64-nsis";
inline constexpr std::string_view kPlatformKey = "windows-x86_64";

UpdateSettings default_update_settings(const shell::App& app);

}  // namespace tolvenmark::updates
