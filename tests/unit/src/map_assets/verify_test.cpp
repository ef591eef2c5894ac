// Verification of stored copies and the metadata probes, against real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/crypto/sha256.h"
#include "src/map_assets/verify.h"
#include "tests/support/temp_dir.h"

namespace tolvenmark::map_assets {
namespace {

using test::TempDir;
using test::write_bytes;

struct StoredCopy : ::testing::Test {
  TempDir dir;
  Bytes content;
  Asset asset;

  void SetUp() override { use_size(1000); }
  // Content of `size` bytes that differ from piece to piece, so that a piece hashed or written out
  // of its place shows.
  void use_size(std::size_t size) {
    content.resize(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 131 + i / 65'536);
    const auto digest = crypto::sha256_hex(content);
    asset = {"/maps/ascent/" + digest + "/a.glb", digest, content.size()};
  }
  std::filesystem::path object() const { return object_path(dir.path(), asset); }
  // Both checks, which must agree; the content when there is one. A copy that yields none here is
  // a bad one: every memory file these tests ask for can be had.
  std::expected<Content, CopyFault> check() const {
    auto found = verify_cached_asset(object(), asset);
    if (!found) {
      EXPECT_EQ(found.error(), CopyFault::not_good);
    }
    EXPECT_EQ(found.has_value(), is_good_copy(object(), asset));
    EXPECT_EQ(found.has_value(), is_good_copy(object(), asset, CacheUse::leave_as_found));
    return found;
  }
};

// Sizes of one piece, and of several with a short last one: a load's check reads on one thread and
// hashes on another from the second size on.
constexpr std::size_t kSizes[] = {1000, (9 << 20) + 12'345};

TEST_F(StoredCopy, AGoodCopyYieldsItsContent) {
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    use_size(size);
    write_bytes(object(), content);
    auto found = check();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, content);
    EXPECT_TRUE(fs::SealedBytes::is_sealed(found->descriptor()));
    auto background = verify_cached_asset(object(), asset, CacheUse::leave_as_found);
    ASSERT_TRUE(background);
    EXPECT_EQ(*background, content);
  }
}

TEST_F(StoredCopy, AnythingButAGoodPlainFileYieldsNothing) {
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    use_size(size);
    std::filesystem::remove_all(object());
    EXPECT_FALSE(check()) << "missing";

    for (const std::size_t at : {std::size_t{500}, size - 1}) {
      Bytes damaged = content;
      damaged[at] ^= 1;
      write_bytes(object(), damaged);
      EXPECT_FALSE(check()) << "one byte changed at " << at;
    }

    Bytes longer = content;
    longer.push_back(0);
    write_bytes(object(), longer);
    EXPECT_FALSE(check()) << "one byte longer";

    std::filesystem::remove(object());
    std::filesystem::create_directory(object());
    EXPECT_FALSE(check()) << "a directory named like the object";

    std::filesystem::remove(object());
    write_bytes(dir / "good.bin", content);
    std::filesystem::create_symlink(dir / "good.bin", object());
    EXPECT_FALSE(check()) << "a link to a good copy";
    std::filesystem::remove(object());
  }
}

// The content a check hands on is the bytes it hashed, whatever happens to the stored copy since:
// another writer rewriting the file in place (the same file, not a new one moved onto its name),
// or cutting it short, changes nothing of it, and nobody can write to it.
TEST_F(StoredCopy, TheCheckedContentStaysWhatWasCheckedWhenTheFileIsRewritten) {
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    use_size(size);
    write_bytes(object(), content);
    auto found = verify_cached_asset(object(), asset);
    ASSERT_TRUE(found);
    const Bytes other(content.size(), 0xa5);
    const int fd = ::open(object().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    EXPECT_EQ(*found, content) << "rewritten in place";
    ASSERT_EQ(::ftruncate(fd, 10), 0);
    ::close(fd);
    EXPECT_EQ(*found, content) << "cut short";
    EXPECT_EQ(crypto::sha256_hex(found->view()), asset.sha256);
    EXPECT_LT(::pwrite(found->descriptor(), other.data(), 1, 0), 0) << "the content took a write";
    EXPECT_NE(::ftruncate(found->descriptor(), 1), 0) << "the content could be cut short";
  }
}

TEST_F(StoredCopy, PlainFileLengthDoesNotFollowLinks) {
  write_bytes(dir / "file", content);
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(plain_file_len(dir / "file"), 1000u);
  EXPECT_EQ(plain_file_len(dir / "link"), std::nullopt);
  EXPECT_EQ(plain_file_len(dir / "sub"), std::nullopt);
  EXPECT_EQ(plain_file_len(dir / "missing"), std::nullopt);
}

TEST_F(StoredCopy, SumCountsOnlyPlainObjectFiles) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), upper(64, 'A');
  write_bytes(dir / (a + ".glb"), Bytes(100));
  write_bytes(dir / (b + ".glb"), Bytes(20));
  std::filesystem::create_directory(dir / (c + ".glb"));                   // a directory
  std::filesystem::create_symlink(dir / (a + ".glb"), dir / (std::string(64, 'd') + ".glb"));  // a link
  write_bytes(dir / (upper + ".glb"), Bytes(1000));                       // upper-case name
  write_bytes(dir / "catalog.json", Bytes(1000));
  write_bytes(dir / "map-abcdef.part", Bytes(1000));
  EXPECT_EQ(sum_object_files(dir.path()), 120u);
  EXPECT_EQ(sum_object_files(dir / "missing"), 0u);
}

// The pages of `path` that are in the page cache, read without touching the file.
std::size_t cached_pages(const std::filesystem::path& path, std::size_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return 0;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((length + page - 1) / page);
  ::mincore(mapped, length, resident.data());
  ::munmap(mapped, length);
  std::size_t count = 0;
  for (unsigned char entry : resident) count += entry & 1;
  return count;
}

// Leaves the file written and out of the page cache; false where the file system keeps it cached
// whatever it is told (a memory file system).
bool out_of_cache(const std::filesystem::path& path, std::size_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return cached_pages(path, length) == 0;
}

// A background check leaves the page cache as it found the file: pages it brought in go again,
// pages that were cached before stay; an ordinary verification keeps what it read.
TEST_F(StoredCopy, AReadLeavesTheFilesPagesCachedOnlyAsAsked) {
  content = Bytes(3 << 20, 0x33);  // pieces of several pages, and more than one read
  for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<std::uint8_t>(i);
  const auto digest = crypto::sha256_hex(content);
  asset = {"/maps/ascent/" + digest + "/a.glb", digest, content.size()};
  const std::size_t pages = (content.size() + 4095) / 4096;
  struct Case {
    const char* name;
    bool cached_before;
    CacheUse use;
    bool cached_after;
    bool content_wanted = true;  // verify_cached_asset, or else is_good_copy
  };
  const Case cases[] = {
      {"not cached, left as found", false, CacheUse::leave_as_found, false},
      {"cached, left as found", true, CacheUse::leave_as_found, true},
      {"not cached, kept", false, CacheUse::keep, true},
      {"not cached, left as found, no content", false, CacheUse::leave_as_found, false, false},
  };
  write_bytes(object(), content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!out_of_cache(object(), content.size())) GTEST_SKIP() << "this file system keeps every page cached";
    if (c.cached_before) {
      ASSERT_TRUE(verify_cached_asset(object(), asset));
    }
    if (c.content_wanted) {
      ASSERT_TRUE(verify_cached_asset(object(), asset, c.use));
    } else {
      ASSERT_TRUE(is_good_copy(object(), asset, c.use));
    }
    const std::size_t after = cached_pages(object(), content.size());
    if (c.cached_after)
      EXPECT_EQ(after, pages);
    else
      EXPECT_EQ(after, 0u);
  }
}

}  // namespace
}  // namespace tolvenmark::map_assets
