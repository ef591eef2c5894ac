// Storage faults (a full disk, a failed write, flush or rename, no temporary file, a file that
// cannot be read) for the repair's restore, the exports and the catalog: each answers with its own
// error, keeps what was there before and leaves no temporary file. The downloads' table is in the
// map-asset download tests. Faults come from the file layer's test hook.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/fs/io_hook.h"
#include "src/map_assets/catalog/catalog.h"
#include "src/map_assets/library/repair.h"
#include "src/map_assets/map_assets.h"
#include "src/file_saver/save_file.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark {
namespace {

using test::TempDir;
using test::names_in;
using test::read_text;
using test::write_text;

struct Fault {
  const char* what;
  fs::IoStep step;
  int error;
};

const Fault kFaults[] = {
    {"the disk is full", fs::IoStep::write, ENOSPC},
    {"a write fails", fs::IoStep::write, EIO},
    {"the flush fails", fs::IoStep::flush, EIO},
    {"the rename fails", fs::IoStep::rename, EXDEV},
    {"no temporary file can be made", fs::IoStep::create, ENOSPC},
};

// Installs the fault for one scope.
class FaultScope {
 public:
  explicit FaultScope(const Fault& fault) {
    fs::set_io_hook(
        [fault](fs::IoStep step, const std::filesystem::path&) { return step == fault.step ? fault.error : 0; });
  }
  ~FaultScope() { fs::set_io_hook({}); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
};

TEST(StorageFaults, AnExportAnswersItsErrorAndKeepsThePreviousFile) {
  TempDir dir;
  const auto target = dir / "settings.json";
  for (const auto& fault : kFaults) {
    write_text(target, "previous");
    SCOPED_TRACE(fault.what);
    file_saver::SaveResult saved = true;
    {
      FaultScope scope(fault);
      saved = file_saver::write_file_replacing(target, "new content");
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              fault.step == fs::IoStep::create ? file_saver::kDirectoryNotWritable : file_saver::kSaveFailed);
    EXPECT_EQ(read_text(target), "previous");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  }
}

TEST(StorageFaults, ACatalogSaveFailsAndKeepsThePreviousCatalog) {
  TempDir dir;
  const auto file = dir / "objects" / std::string(map_assets::kCatalogFileName);
  const std::string digest = crypto::sha256_hex(std::string("x"));
  const std::vector<map_assets::Asset> catalog{{"/maps/ascent/" + digest + "/ascent.glb", digest, 1}};
  for (const auto& fault : kFaults) {
    write_text(file, "[]");
    SCOPED_TRACE(fault.what);
    std::expected<void, std::string> written;
    {
      FaultScope scope(fault);
      written = map_assets::write_catalog_file(file, catalog);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(read_text(file), "[]");
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"catalog.json"});
  }
  // A catalog that cannot be read (a directory in its place) is no remembered catalog at all.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  auto entries = map_assets::builtin_catalog();
  ASSERT_TRUE(entries);
  auto merged = *entries;
  map_assets::merge_remembered_catalog(file, merged);
  EXPECT_EQ(merged, *entries);
}

TEST(StorageFaults, ARepairsRestoreNamesTheFailedStepAndKeepsTheDamagedCopy) {
  TempDir dir;
  const auto dirs = map_assets::store_dirs(dir / "resources", dir / "data");
  const std::string content = "the verified content";
  const std::string digest = crypto::sha256_hex(content);
  const map_assets::Asset asset{"/maps/ascent/" + digest + "/ascent.glb", digest, content.size()};
  const auto damaged = map_assets::object_path(dirs.cache, asset);
  struct Expected {
    fs::IoStep step;
    std::string_view text;
  };
  const Expected texts[] = {
      {fs::IoStep::write, map_assets::kRestoreCannotWrite},
      {fs::IoStep::flush, map_assets::kRestoreCannotFlush},
      {fs::IoStep::rename, map_assets::kRestoreCannotReplace},
      {fs::IoStep::create, map_assets::kRestoreCannotWrite},
  };
  for (const auto& fault : kFaults) {
    write_text(damaged, "the damaged content!");
    SCOPED_TRACE(fault.what);
    Result<std::uint32_t> restored = 0u;
    {
      FaultScope scope(fault);
      restored = map_assets::restore_asset_copies(
          dirs, asset, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    }
    ASSERT_FALSE(restored);
    for (const auto& expected : texts) {
      if (expected.step == fault.step) {
        EXPECT_EQ(restored.error(), expected.text);
      }
    }
    EXPECT_EQ(read_text(damaged), "the damaged content!");
    EXPECT_EQ(names_in(dirs.cache), std::vector<std::string>{damaged.filename().string()});
  }
}

}  // namespace
}  // namespace tolvenmark
