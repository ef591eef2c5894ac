/*
 * Checks that `plain_file_len` gives a size only for a regular file named directly. Links, even to
 * regular files, dangling links, directories, named pipes, missing paths and a path below a file
 * all give no value.
 */
#include "platform/fs/plain_file.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

namespace tolvenmark::fs {
namespace {

TEST(PlainFileLen, OnlyRegularFilesThemselvesCount) {
  test::TempDir dir;
  dir.write("file.glb", "twelve bytes");
  dir.write("empty", "");
  std::filesystem::create_directory(dir.path() / "directory.glb");
  std::filesystem::create_symlink(dir.path() / "file.glb", dir.path() / "link-to-file.glb");
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling.glb");
  std::filesystem::create_directory_symlink(dir.path() / "directory.glb", dir.path() / "link-to-directory");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"file.glb", 12},
      {"empty", 0},
      {"directory.glb", std::nullopt},
      {"link-to-file.glb", std::nullopt},
      {"dangling.glb", std::nullopt},
      {"link-to-directory", std::nullopt},
      {"pipe", std::nullopt},
      {"missing", std::nullopt},
      {"file.glb/below-a-file", std::nullopt},
  };
  // An empty regular file gives 0, not nothing, so a size of 0 is kept apart from a path that does
  // not qualify.
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(plain_file_len(dir.path() / name), expected) << name;
  }
}

}  // namespace
}  // namespace tolvenmark::fs
