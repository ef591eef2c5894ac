// A simulated shell built with the real compiled-in context and a runtime on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/runtime/runtime.h"
#include "platform/runtime/virtual_clock.h"
#include "platform/shell/origins.h"
#include "platform/shell/sim/sim_app.h"
#include "src/context/app_context.h"
#include "src/main/dispatch_command.h"

namespace tolvenmark::shell::sim::testing {

inline std::string local_page(std::string_view name) { return std::string(kLocalPageRoot) + std::string(name); }

class SimShellTest : public ::testing::Test {
 protected:
  // Builds and runs the app; `setup` runs as the setup hook.
  void start(AppBuilder builder, SimOptions options = {}) {
    options.clock = &clock;
    auto shell_context = context::make_shell_context(context, runtime);
    auto built = SimApp::build(std::move(builder.dialogs()), std::move(shell_context), std::move(options));
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    app->run([this](App&, const RunEvent& event) { events.push_back(event); });
    app->pump();
  }

  void TearDown() override {
    // Tasks may still hold the app; the runtime goes first.
    runtime.reset();
    app.reset();
  }

  std::shared_ptr<WebviewWindow> open(std::string_view label, std::string url, WindowSpec spec = {}) {
    spec.label = label;
    spec.url = std::move(url);
    auto window = app->create_window(std::move(spec));
    EXPECT_TRUE(window) << (window ? "" : window.error());
    app->pump();
    return window ? *window : nullptr;
  }

  rt::VirtualClock clock;
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{.clock = &clock});
  std::shared_ptr<const context::AppContext> context =
      context::build_app_context(local_pages::make_embedded_pages(), main::command_rules());
  std::unique_ptr<SimApp> app;
  std::vector<RunEvent> events;
};

}  // namespace tolvenmark::shell::sim::testing
