// Page commands as a hostile page sends them, through the simulated shell's bridge (admission,
// argument bounds and parse) into a handler with a live reply route: the dispatcher itself for the
// commands it answers at once, and for the task commands the kind of argument decoding their
// entries do, answered and reported on their progress channels as the tasks would.
//
// Input: the first byte picks the calling window (the trainer site or the local library page), the
// first line names the command, the rest is the argument object's text.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/build_config.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/virtual_clock.h"
#include "platform/shell/origins.h"
#include "platform/shell/sim/sim_app.h"
#include "src/context/app_context.h"
#include "src/main/dispatch_command.h"
#include "src/map_assets/asset_json.h"
#include "src/movement_logs/movement_log.h"

namespace {

using namespace tolvenmark;

void decode_like_a_task(shell::CommandCall& call) {
  if (auto progress = call.args.channel("progress")) progress->send_json(R"({"source":"download","received":0})");
  if (auto asset = call.args.json("asset")) (void)map_assets::parse_asset(*asset);
  if (auto content = call.args.text("content")) (void)movement_logs::check_movement_log(*content);
  for (const char* key : {"requestId", "slug", "action"}) {
    auto text = call.args.text(key);
    if (!text) {
      call.answer.reject_text(text.error());
      return;
    }
  }
  call.answer.resolve_json(call.args.to_json());
}

bool handle(shell::App& app, shell::CommandCall& call) {
  auto command = main::match_command(call.name);
  if (!command) return false;
  if (command->rule.name == "cancel_map_asset" || command->rule.name == "connection_action") {
    return main::dispatch_command(app, call);
  }
  decode_like_a_task(call);
  return true;
}

struct Shell {
  Shell() {
    shell::AppBuilder builder;
    builder.on_command(handle);
    auto built = shell::sim::SimApp::build(std::move(builder), context::make_shell_context(context, runtime),
                                           shell::sim::SimOptions{.clock = &clock});
    if (!built) std::abort();
    app = std::move(*built);
    app->run([](shell::App&, const shell::RunEvent&) {});
    (void)app->create_window({.label = "main", .url = std::string(config::kBuildConfig.site_origin) + "/trainer/"});
    (void)app->create_window({.label = "library", .url = std::string(shell::kLocalPageRoot) + "library.html"});
    app->pump();
  }

  rt::VirtualClock clock;
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{.clock = &clock});
  std::shared_ptr<const context::AppContext> context =
      context::build_app_context(local_pages::make_embedded_pages(), main::command_rules());
  std::unique_ptr<shell::sim::SimApp> app;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Shell* shell = new Shell();  // kept for the whole run: built once, never torn down
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto line_end = text.find('\n');
  std::string command(text.substr(0, line_end));
  std::string args = line_end == std::string_view::npos ? std::string() : std::string(text.substr(line_end + 1));
  auto outcome = shell->app->invoke(data[0] % 2 == 0 ? "main" : "library", std::move(command), std::move(args));
  shell->app->pump();
  if (outcome->state == shell::sim::InvokeOutcome::State::pending) std::abort();  // every call is answered
  return 0;
}
