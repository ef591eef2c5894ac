/*
 * Checks the platform directory lookups against a controlled environment. The Environment fixture
 * snapshots five variables when it is constructed. Each case calls use() to set exactly the
 * variables it names and unset the rest, and the destructor restores the snapshot so later tests
 * see the original environment. Data, config and log directories follow the XDG variables with
 * HOME-based defaults. The runtime directory comes only from its own variable, and the resource
 * directory comes from an override or from the executable's directory.
 */
#include "platform/fs/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvenmark::fs {
namespace {

// Only these variables are saved and controlled. A case that names any other variable would never
// have it set by use().
const char* const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TOLVENMARK_RESOURCE_DIR"};

// Sets the variables a case names and unsets the others; puts everything back afterwards.
class Environment : public ::testing::Test {
 protected:
  Environment() {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // nullopt records "unset" rather than an empty value, so restoring unsets the variable
      // instead of leaving it set to "".
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ~Environment() override {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Every listed variable not in `values` is unset. For example, after a case that set
  // XDG_DATA_HOME to "/data", use({{"HOME", "/home/ada"}}) removes it again.
  void use(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      auto found = values.find(name);
      apply(name, found == values.end() ? std::nullopt : std::optional<std::string>(found->second));
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Environment, DirectoriesFollowTheXdgVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string data;
    std::string config;
  };
  const std::vector<Case> cases = {
      {{{"HOME", "/home/ada"}},
       "/home/ada/.local/share/com.tolvenmark.desktop",
       "/home/ada/.config/com.tolvenmark.desktop"},
      {{{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CONFIG_HOME", "/conf"}},
       "/data/com.tolvenmark.desktop",
       "/conf/com.tolvenmark.desktop"},
      // Empty and relative values are not usable base directories and fall back to the defaults.
      {{{"HOME", "/home/ada"}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", "relative/conf"}},
       "/home/ada/.local/share/com.tolvenmark.desktop",
       "/home/ada/.config/com.tolvenmark.desktop"},
  };
  // All cases run in one test. Because use() rewrites every variable each time, no case inherits
  // another's settings.
  for (const auto& [env, data, config] : cases) {
    use(env);
    auto data_dir = local_data_dir();
    auto config_path = config_dir();
    auto logs = log_dir();
    ASSERT_TRUE(data_dir.has_value()) << data_dir.error();
    ASSERT_TRUE(config_path.has_value()) << config_path.error();
    ASSERT_TRUE(logs.has_value()) << logs.error();
    EXPECT_EQ(data_dir->string(), data);
    EXPECT_EQ(config_path->string(), config);
    // The log directory is the data directory plus "/logs", e.g.
    // "/data/com.tolvenmark.desktop/logs".
    EXPECT_EQ(logs->string(), data + "/logs");
  }
}

TEST_F(Environment, RuntimeDirectoryComesOnlyFromItsVariable) {
  use({{"XDG_RUNTIME_DIR", "/run/user/1000"}});
  auto dir = runtime_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(dir->string(), "/run/user/1000");

  use({});
  auto missing = runtime_dir();
  ASSERT_FALSE(missing.has_value());
  // The error text must name the missing variable.
  EXPECT_NE(missing.error().find("XDG_RUNTIME_DIR"), std::string::npos);
}

TEST_F(Environment, ResourceDirectoryIsTheOverrideOrTheExecutablesDirectory) {
  use({{"TOLVENMARK_RESOURCE_DIR", "/opt/tolvenmark/resources"}});
  auto overridden = resource_dir();
  ASSERT_TRUE(overridden.has_value()) << overridden.error();
  EXPECT_EQ(overridden->string(), "/opt/tolvenmark/resources");

  use({});
  auto installed = resource_dir();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // /proc/self/exe links to the running test binary, so the expected value is that binary's
  // directory.
  EXPECT_EQ(*installed, std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace tolvenmark::fs
