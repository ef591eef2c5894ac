// The map library window's commands on the simulated shell, through the program's dispatcher
// (tasks that answer on their own), over a map library on temporary directories and a
// loopback asset host (testing::MapHarness). Windows: `main` on the trainer site and `library` on
// the local page "library.html".
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "platform/shell/sim/sim_app.h"
#include "src/map_assets/library/library_window.h"
#include "src/map_assets/library/listing.h"
#include "src/map_assets/library/repair.h"
#include "src/url_policy/url_policy.h"
#include "src/windows/window_labels.h"
#include "tests/integration/map_assets/harness.h"
#include "tests/integration/map_assets/sim_shell.h"

namespace tolvenmark::map_assets::testing {

struct LibraryHarness : MapHarness {
  using InvokeOutcome = shell::sim::InvokeOutcome;

  void SetUp() override {
    MapHarness::SetUp();
    auto built = build_map_sim(runtime, {});
    ASSERT_TRUE(built) << built.error();
    sim = std::move(*built);
    sim->run([](shell::App&, const shell::RunEvent&) {});
    sim->manage(assets);
    open_window(windows::kMainWindow, "https://site.test/trainer/");
    open_window(windows::kLibraryWindow, library_page());
    sim->pump();
  }
  void TearDown() override {
    runtime.reset();
    sim.reset();
  }

  static std::string library_page() { return url_policy::page_url(url_policy::kLibraryPage).href(); }
  void open_window(std::string_view label, std::string url) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = std::move(url);
    ASSERT_TRUE(sim->create_window(std::move(spec)));
  }

  void use_catalog(std::initializer_list<Asset> entries) {
    std::lock_guard guard(assets->catalog.lock);
    assets->catalog.entries = entries;
  }

  std::shared_ptr<const InvokeOutcome> invoke(std::string_view label, std::string command, std::string args = "{}") {
    return sim->invoke(label, std::move(command), std::move(args));
  }
  std::shared_ptr<const InvokeOutcome> repair(std::string_view slug, std::string_view label = windows::kLibraryWindow) {
    return invoke(label, std::string(kRepairCommand), R"({"slug":")" + std::string(slug) + R"("})");
  }
  bool settled(const std::shared_ptr<const InvokeOutcome>& outcome) {
    return sim->pump_until([&] { return outcome->state != InvokeOutcome::State::pending; });
  }
  // The outcome once answered: the resolved JSON, or the rejection's JSON string.
  std::string answer(const std::shared_ptr<const InvokeOutcome>& outcome) {
    EXPECT_TRUE(settled(outcome)) << "no answer";
    return outcome->json;
  }
  static std::string rejected_with(std::string_view text) { return shell::json_string(text); }

  std::unique_ptr<shell::sim::SimApp> sim;
};

}  // namespace tolvenmark::map_assets::testing
