// Sealed memory files: what is sealed can be read back, and neither written, resized nor unsealed
// through any descriptor of it.
#include "platform/fs/sealed_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace tolvenmark::fs {
namespace {

TEST(SealedBytes, HoldsWhatWasAppendedAndRefusesEveryChange) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> pieces;
    std::vector<std::uint8_t> whole;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one piece", {{1, 2, 3}}, {1, 2, 3}},
      {"pieces in order", {{1}, {}, {2, 3}, {4}}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filling = BytesFill::create();
    ASSERT_TRUE(filling) << filling.error();
    for (const auto& piece : c.pieces) ASSERT_TRUE(filling->append(piece));
    auto sealed = std::move(*filling).seal();
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(*sealed, c.whole);
    ASSERT_TRUE(SealedBytes::is_sealed(sealed->descriptor()));

    // Another descriptor of the same file, as the page's process gets it, can change nothing either.
    const int other = ::fcntl(sealed->descriptor(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    const std::uint8_t byte = 9;
    EXPECT_LT(::pwrite(other, &byte, 1, 0), 0) << "written";
    if (!c.whole.empty()) {
      EXPECT_NE(::ftruncate(other, 0), 0) << "shrunk";
    }
    EXPECT_NE(::ftruncate(other, 4096), 0) << "grown";
    EXPECT_NE(::fcntl(other, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0) << "sealed further";
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, other, 0), MAP_FAILED) << "mapped for writing";
    ::close(other);
    EXPECT_EQ(*sealed, c.whole);
  }
}

TEST(SealedBytes, AFileOfAnotherKindIsNotSealed) {
  const int fd = ::memfd_create("plain", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(SealedBytes::is_sealed(fd));
  ::close(fd);
  EXPECT_FALSE(SealedBytes::is_sealed(-1));
}

}  // namespace
}  // namespace tolvenmark::fs
