// The values build_app_context assembles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "config/build_config.h"
#include "platform/crypto/base64.h"
#include "platform/shell/origins.h"
#include "platform/text/version.h"
#include "src/context/app_context.h"
#include "src/main/dispatch_command.h"
#include "src/context/window_icon.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::context {
namespace {

class AppContextTest : public ::testing::Test {
 protected:
  // Each TEST_F gets a fresh fixture, so the context is rebuilt for every test from the embedded
  // pages and the command rules, and the tests only read it through the shared const pointer.
  std::shared_ptr<const AppContext> context =
      build_app_context(local_pages::make_embedded_pages(), main::command_rules());
};

TEST_F(AppContextTest, IdentityAndPackageAgree) {
  const auto& config = context->config;
  EXPECT_EQ(config.product_name, "Tolvenmark");
  // The config's version string and the parsed package version checked below must describe the
  // same release, 0.0.3.
  EXPECT_EQ(config.version, "0.0.3");
  EXPECT_EQ(config.identifier, "com.tolvenmark.desktop");
  EXPECT_EQ(config.capabilities,
            (std::vector<std::string>{"map-assets", "local-support", "settings-files", "movement-logs"}));
  EXPECT_EQ(config.page_directory, "../dist");
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));

  const auto& package = context->package;
  EXPECT_EQ(package.name, "Tolvenmark");
  const auto& version = package.version;
  // Packing the three parts into tuples lets one assertion compare and report major, minor and
  // patch together.
  EXPECT_EQ((std::tuple{version.major, version.minor, version.patch}), (std::tuple{0u, 0u, 3u}));
  EXPECT_TRUE(version.pre.empty());
  EXPECT_EQ(version.build, "");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Tolvenmark 在线训练器客户端");
  // size() counts UTF-8 bytes, not characters. "Tolvenmark " is 11 bytes and the eight CJK
  // characters take three bytes each, so 11 + 24 = 35. A re-encoded or truncated description fails
  // here.
  EXPECT_EQ(package.description.size(), 35u);
  EXPECT_EQ(package.package_name, "tolvenmark-desktop");
}

TEST_F(AppContextTest, PolicyHasTheSixDirectivesInOrder) {
  // The policy is compared as one string, so the directive order and the single-space separators
  // are part of the contract. The connect-src origin comes from shell::kIpcOrigin rather than a
  // literal.
  EXPECT_EQ(context->config.content_security_policy,
            "default-src 'self'; connect-src ipc: " + std::string(shell::kIpcOrigin) +
                "; style-src 'self' 'unsafe-inline'; object-src 'none'; frame-src 'none'; base-uri 'none'");
}

TEST_F(AppContextTest, UpdateSettingsNameOneHttpsFeedAndAMinisignKey) {
  const auto& updater = context->config.updater;
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_EQ(updater.endpoints[0],
            std::string(config::kBuildConfig.release_origin) + "/brassel/tolvenmark-desktop/stable/latest.json");
  // A test build may set release_origin to something else, so the https rule is checked only
  // outside test builds.
  if (!config::kBuildConfig.test_build) {
    EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  }

  // A minisign public-key file: a comment line and a key line, each ending in a line feed. The
  // comment's length varies with the key id, which minisign writes without leading zeros.
  auto file = tolvenmark::crypto::base64_decode(updater.pubkey);
  // ASSERT ends the test before a failed decode could be dereferenced.
  ASSERT_TRUE(file);
  std::string text(file->begin(), file->end());
  auto first_line_end = text.find('\n');
  ASSERT_NE(first_line_end, std::string::npos);
  EXPECT_TRUE(text.starts_with("untrusted comment: "));
  // Everything after the first line feed is taken as the key line. A third line would therefore
  // break its length check.
  std::string key_line = text.substr(first_line_end + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  key_line.pop_back();
  // 56 base64 characters with no padding decode to exactly 42 bytes, since 56 / 4 × 3 = 42.
  EXPECT_EQ(key_line.size(), 56u);
  auto key = tolvenmark::crypto::base64_decode(key_line);
  ASSERT_TRUE(key);
  // In minisign's layout those 42 bytes are a two-byte algorithm tag, an eight-byte key id and a
  // 32-byte Ed25519 public key. The next two checks read the tag "Ed".
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');

  // Parsing the serialised text and comparing JSON values ignores key order and spacing. It still
  // requires exactly these three keys and the passive Windows install mode.
  auto json = nlohmann::json::parse(updater.to_json());
  EXPECT_EQ(json, (nlohmann::json{{"endpoints", updater.endpoints},
                                  {"pubkey", updater.pubkey},
                                  {"windows", {{"installMode", "passive"}}}}));
}

TEST_F(AppContextTest, WindowIconIsTheEmblem) {
  const auto& icon = context->default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are row-major RGBA, four bytes each. For example, (16, 12) starts at byte (12 × 32 +
  // 16) × 4 = 1600.
  auto pixel = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "corners are transparent";
  EXPECT_EQ(pixel(31, 31)[3], 0);
  const std::uint8_t* arrow = pixel(16, 12);
  EXPECT_EQ((std::array{arrow[0], arrow[1], arrow[2], arrow[3]}), (std::array<std::uint8_t, 4>{0x0F, 0x19, 0x23, 255}));
  const std::uint8_t* disc = pixel(6, 16);
  EXPECT_EQ((std::array{disc[0], disc[1], disc[2], disc[3]}), (std::array<std::uint8_t, 4>{0xFF, 0x46, 0x55, 255}));
  // Rendering the emblem again at 32 pixels must give identical bytes, so the renderer cannot
  // depend on time, randomness or earlier calls.
  EXPECT_EQ(render_emblem(32), icon.rgba) << "the pixels are the same on every run";
}

TEST_F(AppContextTest, ShellContextServesThePagesAndAdmitsByTheTable) {
  // Passing nullptr as the second argument is enough here: the test only reads the product fields,
  // the page server and the command gate.
  auto shell_context = make_shell_context(context, nullptr);
  EXPECT_EQ(shell_context.product_name, "Tolvenmark");
  EXPECT_EQ(shell_context.identifier, "com.tolvenmark.desktop");
  auto page = shell_context.pages->serve("/");
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_TRUE(page.content_security_policy);
  // The origin names the main window in both window fields and a page under the local page root,
  // flagged true. The gate accepts connection_action from it but refuses load_map_asset, so
  // admission depends on the command and not on the origin alone.
  shell::CommandOrigin local{std::string(windows::kMainWindow), std::string(windows::kMainWindow),
                             std::string(shell::kLocalPageRoot) + "startup.html", true};
  EXPECT_TRUE(shell_context.gate->admits("connection_action", local));
  EXPECT_FALSE(shell_context.gate->admits("load_map_asset", local));
}

TEST_F(AppContextTest, InjectedScriptAndCatalogAreTheirDistTexts) {
  // The accessors must return the embedded dist texts byte for byte, so the two copies cannot
  // drift apart.
  EXPECT_EQ(std::string(injected_script()), *context->pages.get("/injected.js"));
  EXPECT_EQ(std::string(map_catalog_text()), *context->pages.get("/map-catalog.json"));
}

}  // namespace
}  // namespace tolvenmark::context
