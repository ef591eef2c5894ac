// The capability table at work: every command from each window and kind of page.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "config/build_config.h"
#include "platform/shell/admission.h"
#include "platform/shell/origins.h"
#include "platform/url/url.h"
#include "src/context/permissions.h"
#include "src/main/dispatch_command.h"
#include "src/windows/window_labels.h"

namespace tolvenmark::context {
namespace {

constexpr std::array<const char*, 8> kCommands{
    "load_map_asset",   "cancel_map_asset",   "save_settings_export", "save_movement_log",
    "connection_action", "export_diagnostics", "list_map_library",     "repair_map_library"};

bool is_remote_command(std::string_view command) {
  return command == "load_map_asset" || command == "cancel_map_asset" || command == "save_settings_export" ||
         command == "save_movement_log";
}

enum class Expect { remote_commands_from_main, local_commands, nothing };

struct PageCase {
  const char* what;
  std::string url;
  Expect expect;
};

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::string_view(config::kBuildConfig.site_origin).starts_with("https://")) {
      GTEST_SKIP() << "the page cases assume the https trainer site of a production configuration";
    }
    auto built = build_command_permissions(main::command_rules());
    ASSERT_TRUE(built) << built.error();
    permissions = std::move(*built);
    host = url::parse(config::kBuildConfig.site_origin)->hostname();
  }

  bool admits(std::string_view command, std::string_view window, const std::string& page) {
    shell::CommandOrigin origin{std::string(window), std::string(window), page, shell::is_local_page_url(page)};
    return permissions.admits(command, origin);
  }

  CommandPermissions permissions;
  std::string host;
};

TEST_F(AdmissionTest, EachCommandIsAdmittedOnlyFromItsWindowsAndPages) {
  const std::string local = std::string(shell::kLocalPageRoot);
  const std::vector<PageCase> pages{
      {"local start page", local + "startup.html", Expect::local_commands},
      {"local library page", local + "library.html", Expect::local_commands},
      {"trainer page with query and fragment", "https://" + host + "/trainer/?map=ascent#spawn",
       Expect::remote_commands_from_main},
      {"trainer site root", "https://" + host + "/", Expect::remote_commands_from_main},
      {"trainer site over http", "http://" + host + "/trainer/", Expect::nothing},
      {"trainer site on port 8443", "https://" + host + ":8443/trainer/", Expect::nothing},
      {"trainer site on its default port written out", "https://" + host + ":443/trainer/",
       Expect::remote_commands_from_main},
      {"a subdomain of the trainer site", "https://www." + host + "/trainer/", Expect::nothing},
      {"trainer host with user information", "https://user:secret@" + host + "/trainer/",
       Expect::remote_commands_from_main},
      {"another site", "https://example.com/trainer/", Expect::nothing},
      {"a look-alike local origin", "tolvenmark://localhost.example/startup.html", Expect::nothing},
  };
  for (const auto& page : pages) {
    for (const std::string_view window : {windows::kMainWindow, windows::kLibraryWindow, std::string_view("other")}) {
      for (const char* command : kCommands) {
        bool expected = false;
        if (page.expect == Expect::local_commands) {
          expected = !is_remote_command(command) && window != "other";
        } else if (page.expect == Expect::remote_commands_from_main) {
          expected = is_remote_command(command) && window == windows::kMainWindow;
        }
        EXPECT_EQ(admits(command, window, page.url), expected)
            << command << " from " << window << " on " << page.what << " (" << page.url << ")";
      }
    }
  }
}

TEST_F(AdmissionTest, NamesOutsideTheTableAreRefused) {
  const std::string trainer = "https://" + host + "/trainer/";
  const std::string startup = std::string(shell::kLocalPageRoot) + "startup.html";
  for (const char* command : {"load_map_assets", "Load_map_asset", "dialog:message", "dialog:confirm", "",
                              "plugin:window|close"}) {
    EXPECT_FALSE(admits(command, windows::kMainWindow, trainer)) << command;
    EXPECT_FALSE(admits(command, windows::kMainWindow, startup)) << command;
  }
}

TEST_F(AdmissionTest, ResolvedGrantsMatchTheTable) {
  ASSERT_EQ(permissions.allowed.size(), 8u);
  EXPECT_TRUE(permissions.denied.empty());
  EXPECT_TRUE(permissions.has_app_manifest);
  std::string pattern = trainer_site_pattern();
  for (const char* command : kCommands) {
    const auto& grants = permissions.allowed.at(command);
    ASSERT_EQ(grants.size(), 1u) << command;
    const auto& grant = grants.front();
    EXPECT_TRUE(grant.webviews.empty());
    if (is_remote_command(command)) {
      EXPECT_FALSE(grant.context.local) << command;
      ASSERT_TRUE(grant.context.remote) << command;
      EXPECT_EQ(grant.context.remote->source, pattern);
      EXPECT_EQ(grant.windows, std::vector<std::string>{std::string(windows::kMainWindow)});
    } else {
      EXPECT_TRUE(grant.context.local) << command;
      EXPECT_EQ(grant.windows,
                (std::vector<std::string>{std::string(windows::kLibraryWindow), std::string(windows::kMainWindow)}));
    }
  }
  const auto& manifest = permissions.manifests.at(std::string(kAppManifestKey));
  EXPECT_EQ(manifest.permissions.size(), 16u);
  EXPECT_FALSE(manifest.default_set);
  EXPECT_EQ(manifest.permissions.at("allow-save-settings-export").allow,
            std::vector<std::string>{"save_settings_export"});
  EXPECT_EQ(manifest.permissions.at("deny-load-map-asset").deny, std::vector<std::string>{"load_map_asset"});
}

TEST(RefusalText, NamesTheCommandWithNothingBetweenTheParts) {
  EXPECT_EQ(shell::refusal_text("load_map_asset"), "Command load_map_asset not allowed by ACL");
}

TEST(LabelGlob, MatchesExactLabelsAndWildcards) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  for (const Case& c : std::initializer_list<Case>{{"main", "main", true},
                                                   {"main", "mainx", false},
                                                   {"main", "mai", false},
                                                   {"main", "", false},
                                                   {"*", "library", true},
                                                   {"lib*", "library", true},
                                                   {"m?in", "main", true},
                                                   {"*y", "library", true},
                                                   {"*z", "library", false}}) {
    EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " / " << c.label;
  }
}

}  // namespace
}  // namespace tolvenmark::context
