// The page command save_movement_log: the caller's checks, then the blocking body.
#include "platform/runtime/blocking.h"
#include "platform/shell/app.h"
#include "platform/shell/window.h"
#include "platform/url/url.h"
#include "src/movement_logs/movement_log.h"
#include "src/url_policy/url_policy.h"

namespace tolvenmark::movement_logs {

rt::Task<Result<std::filesystem::path>> save_movement_log(shell::App& app,
                                                          std::shared_ptr<shell::WebviewWindow> caller,
                                                          std::string content) {
  auto site = url_policy::site_base_url();
  if (!site) co_return fail(site.error());
  // The command table admits `main` alone; the page may have navigated since it admitted the call.
  if (!caller) co_return fail(std::string(kNotTrainerPage));
  auto page = caller->url();
  if (!page) co_return fail(page.error());
  if (!url_policy::is_same_origin(*page, *site)) co_return fail(std::string(kNotTrainerPage));
  auto logs = app.log_dir();
  if (!logs) co_return fail(logs.error());

  auto job = [directory = *logs / kMovementDirName, content = std::move(content)] {
    return write_movement_log(directory, content);
  };
  auto written = co_await rt::run_blocking(std::move(job));
  if (!written) co_return fail(written.error().description);
  co_return std::move(*written);
}

Result<std::string> decode_movement_log_args(const shell::CommandArgs& args) { return args.text("content"); }

rt::Task<shell::CommandResult> save_movement_log_command(shell::App& app, shell::CommandCaller caller,
                                                         std::string content) {
  auto saving = save_movement_log(app, std::move(caller.webview), std::move(content));
  TM_CO_TRY(saved, co_await std::move(saving));
  // A name byte that is no text reaches the page as U+FFFD.
  co_return shell::json_string(saved.native());
}

}  // namespace tolvenmark::movement_logs
