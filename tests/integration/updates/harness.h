// The update module on the simulated shell: a menu bar with the update submenu, a loopback https
// release host (the fixture server with its test CA), a minisign key pair made for the run, and a
// map library on temporary directories for the install's preservation of the shipped maps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/architecture.h"
#include "platform/fs/random_name.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/admission.h"
#include "platform/shell/sim/sim_app.h"
#include "src/map_assets/map_assets.h"
#include "src/updates/check.h"
#include "src/updates/download.h"
#include "src/updates/install.h"
#include "src/updates/menu.h"
#include "src/updates/package.h"
#include "src/updates/settings.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sim_app.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/platform/crypto/minisign_tool.h"

namespace tolvenmark::updates::testing {

inline constexpr std::string_view kFeedPath = "/brassel/tolvenmark-desktop/stable/latest.json";
inline constexpr std::string_view kReleasePath = "/brassel/tolvenmark-desktop/releases/0.0.4/package.sh";
inline constexpr std::string_view kAssetOrigin = "https://assets.example.com";

class UpdateHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = crypto::testing::MinisignKeys::generate();
    ASSERT_TRUE(keys) << "the minisign tool is needed";
    auto started = test::FixtureServer::start(test::Tls::on);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    root = std::filesystem::temp_directory_path() / ("updates-it-" + fs::random_alnum());
    std::filesystem::create_directories(root / "installers");
    local_data_dir = root / "data";
  }

  void TearDown() override {
    // Lets tasks that are finishing their last step (a dialog shown, a publish) end before the
    // application goes.
    if (app) app->pump_until([] { return false; }, std::chrono::milliseconds(50));
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  virtual UpdateSettings settings() const {
    UpdateSettings s;
    s.updater.endpoint = server->url(kFeedPath);
    s.updater.pubkey = keys->public_key_base64();
    s.updater.current_version = running_version;
    s.updater.platform_keys = platform_keys(build_architecture(), kInstallerKind);
    s.updater.installer_dir = root / "installers";
    s.updater.install_prefix = install_prefix;
    s.updater.ca_file = test::FixtureServer::ca_file();
    return s;
  }

  // Builds the application; its setup builds the menu with the update submenu and the map library.
  void start() {
    shell::AppBuilder builder;
    builder.dialogs().setup([this](shell::App& a) -> Result<void> {
      bar = std::make_shared<shell::MenuBar>();
      bar->append(std::make_shared<shell::Submenu>("Tolvenmark", std::vector<std::shared_ptr<shell::MenuItem>>{}));
      TM_TRY_VOID(build_update_menu(a, *bar, settings()));
      TM_TRY_VOID(a.set_menu(bar));
      map_assets::MapAssetsOptions options;
      options.resource_dir = root / "resources";
      options.local_data_dir = local_data_dir;
      options.origins = {.site = "https://site.example.com", .assets = std::string(kAssetOrigin),
                         .release = server->url("")};
      auto assets = TM_TRY(map_assets::create_map_assets(options));
      a.manage(assets);
      return {};
    });
    auto context = test::sim_context(std::make_shared<rt::Runtime>());
    auto built = shell::sim::SimApp::build(std::move(builder), std::move(context));
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    app->run([](shell::App&, const shell::RunEvent&) {});
    ASSERT_FALSE(app->setup_error()) << *app->setup_error();
    // Every text the status line shows, in order.
    state().menu.progress->set_observer(
        std::make_shared<const shell::MenuObserver>([this](const shell::MenuNode& node) {
          std::lock_guard lock(lines_mutex);
          lines.push_back(node.text());
        }));
  }

  State& state() { return *app->state<State>(); }
  UpdateStatus status() { return snapshot(state()).status; }
  std::shared_ptr<shell::MenuItem> item(std::string_view id) { return bar->find(id); }
  std::string title() { return bar->submenus().back()->text(); }
  std::string line() { return item(kProgressItemId)->text(); }
  std::vector<std::string> shown_lines() {
    std::lock_guard lock(lines_mutex);
    return lines;
  }
  // The enabled states of "update-check", "update-download" and "update-install".
  std::vector<bool> commands() {
    return {item(kCheckItemId)->enabled(), item(kDownloadItemId)->enabled(), item(kInstallItemId)->enabled()};
  }

  // Whether the submenu shows what the state holds now (a publish from a task has finished).
  bool menu_settled() {
    const auto view = update_menu_view(snapshot(state()));
    return title() == view.title && line() == view.progress_text &&
           commands() == std::vector<bool>{view.check_enabled, view.download_enabled, view.install_enabled};
  }
  // Pumps until the status line reads `text` and the rest of the menu has followed (the last step
  // of every flow is its publish).
  bool line_becomes(std::string_view text) {
    return app->pump_until([&] { return line() == text && menu_settled(); }, std::chrono::seconds(20));
  }
  bool dialogs_become(std::size_t count) {
    return app->pump_until([&] { return app->open_dialogs().size() == count; }, std::chrono::seconds(20));
  }

  std::string manifest(std::string_view version, std::string_view url, std::string_view signature,
                       std::string_view notes_member = R"("notes":"修复若干问题",)") const {
    return "{\"version\":\"" + std::string(version) + "\"," + std::string(notes_member) +
           "\"platforms\":{\"" + linux_key() + "\":{\"url\":\"" + std::string(url) + "\",\"signature\":\"" +
           std::string(signature) + "\"}}}";
  }

  // The plain platform entry of this machine's packages ("linux-x86_64").
  static std::string linux_key() { return "linux-" + std::string(build_architecture()); }

  // The manifest's form of `package` signed by the run's key as the release tooling signs the
  // package of `version`: as its package file, with minisign's own trusted comment.
  std::string release_signature(const std::string& package, std::string_view version = "0.0.4") {
    return crypto::base64_encode(keys->sign_file(package, package_file_name(version)));
  }

  // The feed offers `version` with `package` at that release's path, signed by the run's key.
  void publish_release(const std::string& package, std::string_view version = "0.0.4") {
    const auto path = release_path(version);
    const auto feed = manifest(version, server->url(path), release_signature(package, version));
    server->script(std::string(kFeedPath), {test::Reply::ok(test::Body::text(feed))});
    server->script(path, {test::Reply::ok(test::Body::text(package))});
  }
  static std::string release_path(std::string_view version) {
    return "/brassel/tolvenmark-desktop/releases/" + std::string(version) + "/package.sh";
  }

  // Check, then download: the state ends in Downloaded with the package.
  void reach_downloaded(const std::string& package) {
    publish_release(package);
    start_update_check(*app, false);
    ASSERT_TRUE(line_becomes("新版本 0.0.4 可下载"));
    start_update_download(*app);
    ASSERT_TRUE(line_becomes("0.0.4 已下载并验证，可安装重启"));
  }

  std::unique_ptr<crypto::testing::MinisignKeys> keys;
  std::unique_ptr<test::FixtureServer> server;
  std::filesystem::path root;
  std::filesystem::path local_data_dir;
  std::filesystem::path install_prefix;  // the installation an install replaces; none when empty
  std::string running_version = "0.0.3";  // the client's own version
  std::unique_ptr<shell::sim::SimApp> app;
  std::shared_ptr<shell::MenuBar> bar;
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

}  // namespace tolvenmark::updates::testing
