// The preservation of the shipped maps as setup and the update install run it: under the library
// lock, released whatever the outcome, and at start a failure reported on standard error only.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "platform/runtime/blocking.h"

#include "platform/runtime/runtime.h"
#include "src/map_assets/library/preserve.h"
#include "tests/integration/map_assets/harness.h"

namespace tolvenmark::map_assets {
namespace {

// Runs the preservation of shipped maps both directly and as the start-up task, on a library whose
// shipped directory gets one asset and its manifest. The tests check the installed copy and that
// the library lock is free afterwards. They also check what the start-up task writes to standard
// error and the thread and I/O priorities that background work lowers to.
struct PreserveTask : testing::MapHarness {
  Asset shipped = asset_of(25'000, "ascent", "ascent-visual.glb");

  void ship(const Asset& asset) {
    store(assets->dirs.shipped, asset, testing::pattern_content(asset.byteLength));
    // The manifest sits beside the shipped directory and lists the one asset under the host's
    // assetsBase; fmt's doubled braces give literal JSON braces.
    test::write_text(assets->dirs.shipped.parent_path() / "manifest.json",
                        fmt::format(R"({{"schemaVersion":1,"origin":"{}","entries":[{}]}})", assets->routes.assetsBase,
                                    asset_json(asset)));
  }
};

TEST_F(PreserveTask, CopiesUnderTheLibraryLockAndReleasesIt) {
  ship(shipped);
  auto preserved = runtime->run_sync(preserve_shipped_maps(assets));
  ASSERT_TRUE(preserved);
  EXPECT_TRUE(*preserved) << preserved->error();
  EXPECT_TRUE(verify_cached_asset(object_path(assets->dirs.installed, shipped), shipped));
  EXPECT_FALSE(assets->library_lock.locked());
}

TEST_F(PreserveTask, AtStartAFailureIsOneLineOnStandardError) {
  std::filesystem::create_directories(assets->dirs.shipped);  // shipped maps without their manifest
  ::testing::internal::CaptureStderr();
  // Without a manifest the start-up task still succeeds as a task and reports only one line: the
  // prefix, the ENOENT text and a newline.
  auto ran = runtime->run_sync(preserve_shipped_maps_task(assets));
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);
  EXPECT_EQ(written, std::string(kPreservationFailedAtStart) + std::strerror(ENOENT) + "\n");
  EXPECT_FALSE(assets->library_lock.locked());

  ship(shipped);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runtime->run_sync(preserve_shipped_maps_task(assets)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "success says nothing";
}

struct Priority {
  int niceness;
  int io_priority;
};

Priority own_priority() {
  // 1 is IOPRIO_WHO_PROCESS; given a gettid id it reads that one thread's I/O priority, as
  // getpriority does for niceness.
  constexpr int kWhoThread = 1;
  return {::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())),
          static_cast<int>(::syscall(SYS_ioprio_get, kWhoThread, ::gettid()))};
}

TEST_F(PreserveTask, BackgroundWorkRunsAtTheLowestPriorities) {
  Priority lowered{};
  // A fresh thread leaves the test thread's own priorities untouched.
  std::thread([&] {
    lower_own_priority();
    lowered = own_priority();
  }).join();
  EXPECT_EQ(lowered.niceness, 19);
  // The I/O class sits above bit 13 of the ioprio value, and 3 is the idle class; 19 is the
  // highest niceness.
  EXPECT_EQ(lowered.io_priority >> 13, 3) << "the idle I/O class";
}

// The start-up run's priority stays with its own thread: the blocking pool's thread that waited
// for it runs the next task at the priority it had.
TEST_F(PreserveTask, AtStartTheBlockingPoolKeepsItsPriority) {
  ship(shipped);
  // With a single blocking thread, both reads run on the pool thread that waited for the
  // preservation, so a priority left lowered would show in the second read.
  rt::Runtime one_thread({.workers = 1, .blocking_threads = 1});
  auto read_priority = []() -> rt::Task<Priority> {
    auto read = [] { return own_priority(); };
    auto read_on_pool = rt::run_blocking(std::move(read));
    auto priority = co_await std::move(read_on_pool);
    // -100 marks a read that did not run, and it cannot match a real pair.
    co_return priority.value_or(Priority{-100, -100});
  };
  auto before = one_thread.run_sync(read_priority());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(one_thread.run_sync(preserve_shipped_maps_task(assets)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(verify_cached_asset(object_path(assets->dirs.installed, shipped), shipped));
  auto after = one_thread.run_sync(read_priority());
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->niceness, before->niceness);
  EXPECT_EQ(after->io_priority, before->io_priority);
}

TEST_F(PreserveTask, WithoutTheStateTheUpdateIsToldSo) {
  // A null library state is not a task failure but a preservation error carrying
  // kMapLibraryNotReady.
  auto preserved = runtime->run_sync(preserve_shipped_maps(nullptr));
  ASSERT_TRUE(preserved);
  ASSERT_FALSE(*preserved);
  EXPECT_EQ(preserved->error(), kMapLibraryNotReady);
}

}  // namespace
}  // namespace tolvenmark::map_assets
