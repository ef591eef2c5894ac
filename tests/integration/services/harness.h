// The page services on the simulated shell: a runtime on virtual time, the dialog service answered
// by the test, windows `main` (on the trainer site) and `library` (on the local library page), a
// temporary directory for the files the services write, and the page commands handed to the
// program's dispatcher. Every caller is admitted, so that the handlers' own checks are reached.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/virtual_clock.h"
#include "platform/shell/admission.h"
#include "platform/shell/origins.h"
#include "platform/shell/sim/sim_app.h"
#include "src/main/dispatch_command.h"
#include "src/url_policy/url_policy.h"
#include "src/windows/window_labels.h"
#include "tests/support/sim_app.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark::services::testing {

using namespace std::chrono_literals;
using shell::sim::EvalReply;
using shell::sim::InvokeOutcome;
using shell::sim::SimApp;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir =
        std::filesystem::temp_directory_path() / ("tm-services-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir / "out");
    shell::AppBuilder builder;
    builder.dialogs().on_command(main::dispatch_command);
    auto context = test::sim_context(runtime);
    auto built = SimApp::build(std::move(builder), std::move(context),
                               {.clock = &clock, .local_data_dir = dir / "data", .log_dir = dir / "data" / "logs"});
    ASSERT_TRUE(built) << built.error();
    sim = std::move(*built);
    sim->run([](shell::App&, const shell::RunEvent&) {});
    open_window(windows::kMainWindow, site_url());
    open_window(windows::kLibraryWindow, std::string(shell::kLocalPageRoot) + "library.html");
  }

  void TearDown() override {
    runtime.reset();
    sim.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static std::string site_url() { return url_policy::site_base_url()->href(); }

  void open_window(std::string_view label, std::string url) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = std::move(url);
    ASSERT_TRUE(sim->create_window(std::move(spec)));
    sim->pump();
  }

  // Runs a task to its end while the main loop is pumped (dialogs and window queries need it).
  template <typename T>
  T finish(rt::Task<T> task) {
    auto handle = runtime->spawn(std::move(task));
    EXPECT_TRUE(sim->pump_until([&] { return handle.finished(); }));
    auto value = handle.wait();
    EXPECT_TRUE(value.has_value()) << value.error().description;
    return std::move(*value);
  }

  // Invokes a command from a window and pumps until the page has its answer.
  std::shared_ptr<const InvokeOutcome> invoke(std::string_view label, std::string command, std::string args = "{}") {
    auto outcome = sim->invoke(label, std::move(command), std::move(args));
    EXPECT_TRUE(settled(outcome));
    return outcome;
  }

  bool settled(const std::shared_ptr<const InvokeOutcome>& outcome) {
    return sim->pump_until([&] { return outcome->state != InvokeOutcome::State::pending; });
  }

  bool wait_for_save_dialogs(std::size_t count) {
    return sim->pump_until([&] { return sim->open_save_dialogs().size() >= count; });
  }

  std::filesystem::path dir;
  rt::VirtualClock clock;
  std::shared_ptr<rt::Runtime> runtime = std::make_shared<rt::Runtime>(rt::RuntimeOptions{.clock = &clock});
  std::unique_ptr<SimApp> sim;
};

// The page's answer as the page sees it: "resolved <json>" or "rejected <json>".
inline std::string answer_of(const InvokeOutcome& outcome) {
  switch (outcome.state) {
    case InvokeOutcome::State::resolved_json: return "resolved " + outcome.json;
    case InvokeOutcome::State::rejected: return "rejected " + outcome.json;
    case InvokeOutcome::State::resolved_bytes: return "bytes";
    case InvokeOutcome::State::pending: return "pending";
  }
  return "?";
}

}  // namespace tolvenmark::services::testing
