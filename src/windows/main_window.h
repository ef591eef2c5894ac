// The main window: the local start page first, the trainer-page script guarded by the site's origin,
// and the navigation, new-window and page-load hooks of the supervision.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/shell/window.h"
#include "platform/url/url.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::shell {
class App;
}

namespace tolvenmark::windows {

// The trainer-page script wrapped so that it runs on the site's origin only:
// if(window.location.origin === "<origin>"){ <script> }
std::string guarded_trainer_script(const url::Url& site, std::string_view script);

// The main window's settings; the data directory is the temporary profile's, when there is one.
shell::WindowSpec main_window_spec(shell::App& app, const url::Url& site,
                                   std::optional<std::filesystem::path> data_directory);

Result<std::shared_ptr<shell::WebviewWindow>> create_main_window(shell::App& app, const url::Url& site,
                                                                 std::optional<std::filesystem::path> data_directory);

}  // namespace tolvenmark::windows
