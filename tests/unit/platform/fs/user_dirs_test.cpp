/*
 * Checks how the per-user directories are derived from HOME and the XDG variables, and how the
 * resource directory and installation prefix are derived from an override or from the executable's
 * location. The `Environment` fixture saves every variable the tests touch and restores them
 * afterwards, and each case sets exactly the variables it names. The runtime-directory test builds
 * private, shared, linked and missing candidates in a scratch directory to show when the variable
 * is used and when the fallback under the cache directory is taken. `private_dir` is checked on
 * its own for creating, narrowing and refusing paths.
 */
#include "platform/fs/user_dirs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvenmark::fs {
namespace {

const char* const kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                  "TOLVENMARK_RESOURCE_DIR"};

// A scratch directory removed afterwards.
struct Scratch {
  // Named by process id, so it first removes anything an earlier run with the same id left behind.
  Scratch() : path(std::filesystem::temp_directory_path() / ("user-dirs-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Scratch() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::filesystem::perms mode_of(const std::filesystem::path& path) {
  // `symlink_status` gives the mode of a link itself, not of what it points to.
  return std::filesystem::symlink_status(path).permissions() & std::filesystem::perms::all;
}

// Sets the variables a case names and unsets the others; puts everything back afterwards.
class Environment : public ::testing::Test {
 protected:
  // Saves before any test body runs, so the destructor can put every variable back, unset ones
  // included.
  Environment() {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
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

  // Any listed variable not in `values` is unset, so nothing from the real environment or an
  // earlier case leaks in.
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
    // The log directory always sits in "logs" under the data directory.
    EXPECT_EQ(logs->string(), data + "/logs");
  }
}

TEST_F(Environment, RuntimeDirectoryIsItsVariableOnlyWhenThatIsPrivateToTheUser) {
  Scratch scratch;
  // With XDG_CACHE_HOME unset, the fallback is HOME/.cache/com.tolvenmark.desktop/runtime.
  const auto fallback = scratch.path / ".cache" / "com.tolvenmark.desktop" / "runtime";
  auto directory = [&](const char* name, std::filesystem::perms mode) {
    const auto path = scratch.path / name;
    std::filesystem::create_directory(path);
    std::filesystem::permissions(path, mode);
    return path;
  };
  using std::filesystem::perms;
  const auto own = directory("own", perms::owner_all);
  const auto foreign = directory("foreign", perms::owner_all);
  // 65534 is any uid other than the test user's. Handing the directory to it succeeds only with
  // root, and the foreign case is added only then.
  const bool can_give_away = ::chown(foreign.c_str(), 65534, 65534) == 0;  // only as root
  std::ofstream(scratch.path / "file") << "x";
  std::filesystem::create_directory_symlink(own, scratch.path / "link-to-own");

  struct Case {
    std::string variable;
    std::filesystem::path expected;
  };
  std::vector<Case> cases = {
      {own.string(), own},
      // A link is not used even where it leads to a private directory: whoever owns the directory
      // that holds the link can point it elsewhere between this look and the guard's.
      {(scratch.path / "link-to-own").string(), fallback},
      {directory("readable", perms::owner_all | perms::group_read | perms::others_read).string(), fallback},
      {directory("shared", perms::all).string(), fallback},
      {directory("sticky", perms::all | perms::sticky_bit).string(), fallback},
      {directory("narrow", perms::owner_read | perms::owner_exec).string(), fallback},
      {(scratch.path / "file").string(), fallback},
      {(scratch.path / "missing").string(), fallback},
      {"relative/run", fallback},
      {"", fallback},
  };
  if (can_give_away) cases.push_back({foreign.string(), fallback});
  for (const auto& [variable, expected] : cases) {
    use({{"HOME", scratch.path.string()}, {"XDG_RUNTIME_DIR", variable}});
    auto dir = runtime_dir();
    ASSERT_TRUE(dir.has_value()) << variable << ": " << dir.error();
    EXPECT_EQ(*dir, expected) << "XDG_RUNTIME_DIR=" << variable;
  }
  // The fallback created along the way is owner-only.
  EXPECT_EQ(mode_of(fallback), perms::owner_all);

  // su, ssh and minimal sessions set no runtime directory: the guard still needs one.
  use({{"HOME", scratch.path.string()}, {"XDG_CACHE_HOME", (scratch.path / "cache").string()}});
  auto from_cache = runtime_dir();
  ASSERT_TRUE(from_cache.has_value()) << from_cache.error();
  // XDG_CACHE_HOME moves the fallback base, and the directory is created there.
  EXPECT_EQ(*from_cache, scratch.path / "cache" / "com.tolvenmark.desktop" / "runtime");
  EXPECT_TRUE(std::filesystem::is_directory(*from_cache));
}

TEST(PrivateDir, IsMadeOrNarrowedToTheUserAndRefusesLinksAndFiles) {
  Scratch scratch;
  const auto made = scratch.path / "a" / "b";
  // Missing parents are created along the way.
  ASSERT_TRUE(private_dir(made).has_value());
  EXPECT_EQ(mode_of(made), std::filesystem::perms::owner_all);

  const auto open_dir = scratch.path / "open";
  std::filesystem::create_directory(open_dir);
  std::filesystem::permissions(open_dir, std::filesystem::perms::all);
  // An existing directory open to everyone is narrowed rather than refused.
  ASSERT_TRUE(private_dir(open_dir).has_value());
  EXPECT_EQ(mode_of(open_dir), std::filesystem::perms::owner_all);

  const auto link = scratch.path / "link";
  std::filesystem::create_directory_symlink(open_dir, link);
  // A link is refused even though it leads to a directory.
  EXPECT_FALSE(private_dir(link).has_value());
  const auto file = scratch.path / "file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(private_dir(file).has_value());
}

TEST_F(Environment, ResourceDirectoryIsTheOverrideOrShareBesideTheExecutablesDirectory) {
  // The override is used as given.
  use({{"TOLVENMARK_RESOURCE_DIR", "/opt/tolvenmark/resources"}});
  auto overridden = resource_dir();
  ASSERT_TRUE(overridden.has_value()) << overridden.error();
  EXPECT_EQ(overridden->string(), "/opt/tolvenmark/resources");

  use({});
  auto installed = resource_dir();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // Without the override, both values come from where the running executable lives: resources from
  // share/tolvenmark beside its directory, and the prefix from that directory's parent.
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(*installed, bin.parent_path() / "share" / "tolvenmark");
  auto prefix = installation_prefix();
  ASSERT_TRUE(prefix.has_value()) << prefix.error();
  EXPECT_EQ(*prefix, bin.parent_path());
}

}  // namespace
}  // namespace tolvenmark::fs
