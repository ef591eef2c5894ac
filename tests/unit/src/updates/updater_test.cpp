/*
 * Tests the updater's feed check, package download and install against a loopback fixture server
 * that speaks TLS, with signing keys made by the minisign tool. UpdaterTest starts the server,
 * makes the keys and a scratch directory for each test, and config() points an updater at the
 * server's feed, the public key and the server's CA file. check() and download() hand one updater
 * to a coroutine and run it to the end with run_sync, while download() also records each progress
 * call. DownloadInVirtualTime instead spawns the download on a runtime driven by a VirtualClock:
 * the server sends pieces in real time while the test thread moves the clock, and the two threads
 * meet through a mutex-guarded Seen. InstallTest signs a small shell script as the package, so the
 * install's start, arguments and files can be seen on disk.
 */
#include "src/updates/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/fs/random_name.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/virtual_clock.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_server.h"
#include "tests/unit/platform/crypto/minisign_tool.h"

namespace tolvenmark::updates {
namespace {

using test::Body;
using test::FixtureServer;
using test::Framing;
using test::Reply;
using test::Tls;

// The feed path the server is scripted for; config() builds the endpoint from it, so every check
// in these tests requests this path.
constexpr std::string_view kFeed = "/brassel/tolvenmark-desktop/stable/latest.json";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdaterTest : public ::testing::Test {
 protected:
  // A fatal failure here ends the test before its body, so the bodies use keys and server without
  // checking them.
  void SetUp() override {
    keys = crypto::testing::MinisignKeys::generate();
    ASSERT_TRUE(keys) << "the minisign tool is needed";
    auto started = FixtureServer::start(Tls::on);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // A random suffix keeps parallel or repeated runs from sharing one directory.
    scratch = std::filesystem::temp_directory_path() / ("updater-test-" + fs::random_alnum());
    std::filesystem::create_directories(scratch);
  }
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }

  // A fresh value each call, which tests copy and change field by field. ca_file makes the updater
  // accept the fixture server's certificate. installer_dir is scratch, so an install writes only
  // under the test's own directory.
  UpdaterConfig config() const {
    return UpdaterConfig{
        .endpoint = server->url(kFeed),
        .pubkey = keys->public_key_base64(),
        .current_version = "0.0.3",
        .platform_keys = {"windows-x86_64-nsis", "windows-x86_64"},
        .check_timeout = std::chrono::milliseconds(15'000),
        .arguments = {},
        .installer_dir = scratch,
        .ca_file = FixtureServer::ca_file(),
    };
  }

  // Settings come by value because tests pass changed copies. The coroutine takes the Updater by
  // value, so it owns the updater for its whole run, and run_sync blocks until the task has ended.
  CheckResult check(UpdaterConfig settings) {
    auto updater = Updater::create(std::move(settings));
    EXPECT_TRUE(updater);
    auto task = [](Updater u) -> rt::Task<CheckResult> { co_return co_await u.check(); };
    return runtime.run_sync(task(std::move(*updater))).value();
  }

  // Each progress entry pairs the bytes received so far with the size the reply announced, or
  // nullopt when no size was announced.
  struct Downloaded {
    Result<VerifiedPackage> package;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  };

  // The progress vector sits behind a shared_ptr because the callback is a std::function that is
  // moved into the coroutine; the test reads the entries through its own copy of the pointer once
  // the task is done.
  Downloaded download(Release release) {
    auto updater = Updater::create(config());
    auto progress = std::make_shared<std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>>();
    auto task = [](Updater u, Release r, DownloadProgress p) -> rt::Task<Result<VerifiedPackage>> {
      co_return co_await u.download(std::move(r), std::move(p));
    };
    DownloadProgress on_progress = [progress](std::uint64_t received, std::optional<std::uint64_t> size) {
      progress->emplace_back(received, size);
    };
    auto package = runtime.run_sync(task(std::move(*updater), std::move(release), std::move(on_progress))).value();
    return {std::move(package), *progress};
  }

  // The version is fixed at 0.0.4 to match the file name that release_signed signs under.
  Release release_at(std::string_view path, std::string signature) const {
    return Release{.version = "0.0.4", .url = server->url(path), .signature = std::move(signature)};
  }
  // `data` signed as the release tooling signs the package of 0.0.4.
  std::string release_signed(std::string_view data) const { return keys->sign_file(data, package_file_name("0.0.4")); }

  // Runs the check and download coroutines to completion on the test thread.
  rt::Runtime runtime;
  std::unique_ptr<crypto::testing::MinisignKeys> keys;
  std::unique_ptr<FixtureServer> server;
  std::filesystem::path scratch;
};

// Shows a successful check and the request it makes: one GET to the feed.
TEST_F(UpdaterTest, ACheckReadsTheFeedOverHttps) {
  server->script(std::string(kFeed), {Reply::ok(Body::text(
      R"({"version":"0.0.4","platforms":{"windows-x86_64":{"url":"https://x/p.exe","signature":"s"}}})"))});
  auto found = check(config());
  ASSERT_TRUE(found) << found.error().text;
  // The result is two-layered: the outer success means the check worked, the inner value means the
  // feed named a newer release.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.0.4");
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].method, "GET");
}

// A 204 is the one answer that is not an error: it means no update, so the result succeeds but is
// empty. A 301 is sorted as a status error like 404 and 500, not followed.
TEST_F(UpdaterTest, FeedAnswersAreSortedIntoKinds) {
  using Kind = CheckError::Kind;
  const std::vector<std::pair<Reply, std::optional<Kind>>> cases = {
      {Reply::with_status(204), std::nullopt},
      {Reply::with_status(404), Kind::status},
      {Reply::with_status(500), Kind::status},
      {Reply::with_status(301, "moved"), Kind::status},
      {Reply::ok(Body::text("<html>maintenance</html>")), Kind::not_json},
  };
  for (const auto& [reply, kind] : cases) {
    // Labels any failure with the status of the reply under test.
    SCOPED_TRACE(reply.status);
    // Each iteration scripts one reply for the feed, then runs a fresh check against it.
    server->script(std::string(kFeed), {reply});
    auto result = check(config());
    if (!kind) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_FALSE(*result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *kind) << result.error().text;
    }
  }
}

// The plain server is refused before any connection is made, which is why it records no request.
TEST_F(UpdaterTest, PlainHttpIsRefusedUnlessATestBuildNamesThatOrigin) {
  auto plain = FixtureServer::start(Tls::off).value();
  plain->script(std::string(kFeed), {Reply::with_status(204)});
  auto settings = config();
  settings.endpoint = plain->url(kFeed);

  auto refused = check(settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CheckError::Kind::request);
  EXPECT_TRUE(plain->requests().empty());

  // The origin of the TLS server, not the plain one: the port is part of the origin, so this name
  // does not allow the plain server.
  settings.plain_http_origin = "http://127.0.0.1:" + std::to_string(server->port());  // another origin
  EXPECT_FALSE(check(settings));
  settings.plain_http_origin = "http://127.0.0.1:" + std::to_string(plain->port());
  auto allowed = check(settings);
  ASSERT_TRUE(allowed) << allowed.error().text;
}

// The head is held back 3000 ms against a 200 ms time-out, so the check ends on the timeout kind.
TEST_F(UpdaterTest, ASlowFeedTimesOut) {
  Reply slow = Reply::with_status(204);
  slow.head_delay = std::chrono::milliseconds(3000);
  server->script(std::string(kFeed), {slow});
  auto settings = config();
  settings.check_timeout = std::chrono::milliseconds(200);
  auto result = check(settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CheckError::Kind::timeout);
}

TEST_F(UpdaterTest, AConnectionFailureIsARequestFailure) {
  auto settings = config();
  const auto port = server->port();
  // Resetting the server closes its listener, so the request to the same port is refused and
  // reported as a request failure, not a timeout.
  server.reset();  // nothing listens there any more
  settings.endpoint = "https://127.0.0.1:" + std::to_string(port) + std::string(kFeed);
  auto result = check(settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CheckError::Kind::request);
}

// The served body is the same pattern as content, so the signature over content matches the
// download. With chunks of 100,000 bytes, the last progress entry must reach 300,000;
// content-length framing announces 300,000 in every entry, chunked framing announces nothing.
TEST_F(UpdaterTest, ADownloadVerifiesThePackageAndReportsEachPiece) {
  const std::string content = test::pattern_bytes(0, 300'000);
  const auto signature = release_signed(content);
  struct Case {
    const char* name;
    Framing framing;
    std::optional<std::uint64_t> size;
  };
  for (const auto& c : {Case{"with a size", Framing::content_length, 300'000}, Case{"chunked", Framing::chunked, {}}}) {
    SCOPED_TRACE(c.name);
    Reply reply = Reply::ok(Body::pattern(300'000));
    reply.framing = c.framing;
    reply.chunk_size = 100'000;
    server->script("/releases/p.exe", {reply});
    auto downloaded = download(release_at("/releases/p.exe", signature));
    ASSERT_TRUE(downloaded.package) << downloaded.package.error();
    EXPECT_EQ(std::string(downloaded.package->bytes().begin(), downloaded.package->bytes().end()), content);
    ASSERT_FALSE(downloaded.progress.empty());
    EXPECT_EQ(downloaded.progress.back().first, 300'000u);
    for (const auto& [received, size] : downloaded.progress) EXPECT_EQ(size, c.size);
  }
}

// Each case breaks one thing: the status, one byte at 5000, the body cut after 4000 bytes, the
// signing key, or the signature's form. Each must end without a package.
TEST_F(UpdaterTest, ADownloadFailsOnAnyDoubtAboutThePackage) {
  const std::string content = test::pattern_bytes(0, 10'000);
  const auto good = release_signed(content);
  // The stranger signs the very same bytes, so only the key differs from the good case.
  auto stranger = crypto::testing::MinisignKeys::generate();
  Reply wrong_byte = Reply::ok(Body::pattern(10'000));
  wrong_byte.wrong_byte_at = 5000;
  Reply cut = Reply::ok(Body::pattern(10'000));
  cut.cut_after = 4000;
  struct Case {
    const char* name;
    Reply reply;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"404", Reply::with_status(404), good},
      {"a changed byte", wrong_byte, good},
      {"a cut body", cut, good},
      {"another key's signature", Reply::ok(Body::pattern(10'000)), stranger->sign(content)},
      {"a malformed signature", Reply::ok(Body::pattern(10'000)), "not a signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->script("/releases/p.exe", {c.reply});
    auto downloaded = download(release_at("/releases/p.exe", c.signature));
    EXPECT_FALSE(downloaded.package);
  }
}

// The body is one byte over the limit in both framings: with a length the size is known up front,
// while chunked must be counted as it is read. Either way the text stays the same.
TEST_F(UpdaterTest, AManifestOver1MiBIsRefusedWithTheUpdatersText) {
  for (const Framing framing : {Framing::content_length, Framing::chunked}) {
    Reply large = Reply::ok(Body::pattern(kMaxManifestBytes + 1));
    large.framing = framing;
    server->script(std::string(kFeed), {large});
    auto found = check(config());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, CheckError::Kind::other);
    EXPECT_EQ(found.error().text, "the update manifest is larger than 1 MiB");
  }
}

// An announced length over kMaxPackageBytes is refused before any body is read, so no progress is
// reported. A length of 9,999 for a 10,000-byte body must fail too.
TEST_F(UpdaterTest, APackageBeyondItsAnnouncedSizeOrTheHardMaximumIsRefused) {
  const std::string content = test::pattern_bytes(0, 10'000);
  Reply huge = Reply::ok(Body::pattern(10'000));
  huge.announced_length = kMaxPackageBytes + 1;
  server->script("/releases/p.exe", {huge});
  auto downloaded = download(release_at("/releases/p.exe", release_signed(content)));
  ASSERT_FALSE(downloaded.package);
  EXPECT_EQ(downloaded.package.error(), "the package is larger than the updater accepts");
  EXPECT_TRUE(downloaded.progress.empty()) << "nothing of a package over the maximum is read";

  Reply longer = Reply::ok(Body::pattern(10'000));
  longer.announced_length = 9'999;
  server->script("/releases/p.exe", {longer});
  downloaded = download(release_at("/releases/p.exe", release_signed(content)));
  EXPECT_FALSE(downloaded.package);
}

// A relative 302 and then an absolute 307 on the same server are both followed to the package.
TEST_F(UpdaterTest, APackageRedirectIsFollowedWithinHttpsABoundedNumberOfTimes) {
  const std::string content = test::pattern_bytes(0, 10'000);
  const auto signature = release_signed(content);
  server->script("/releases/p.exe", {Reply::redirect(302, "/storage/a")});
  server->script("/storage/a", {Reply::redirect(307, server->url("/storage/p.exe"))});
  server->script("/storage/p.exe", {Reply::ok(Body::pattern(10'000))});
  auto downloaded = download(release_at("/releases/p.exe", signature));
  ASSERT_TRUE(downloaded.package) << downloaded.package.error();
  EXPECT_EQ(downloaded.package->size(), 10'000u);

  // Scripts /loop/0 to /loop/kMaxPackageRedirects, each redirecting to the next, so reaching the
  // body takes kMaxPackageRedirects + 1 redirects, one more than allowed.
  for (int i = 0; i <= kMaxPackageRedirects; ++i) {
    server->script("/loop/" + std::to_string(i), {Reply::redirect(302, "/loop/" + std::to_string(i + 1))});
  }
  server->script("/loop/" + std::to_string(kMaxPackageRedirects + 1), {Reply::ok(Body::pattern(10'000))});
  downloaded = download(release_at("/loop/0", signature));
  ASSERT_FALSE(downloaded.package);
  EXPECT_EQ(downloaded.package.error(), "the package request was redirected too many times");

  // The redirect leads to plain http, and the error text shows it is refused for its scheme.
  server->script("/releases/p.exe", {Reply::redirect(302, "http://127.0.0.1:1/p.exe")});
  downloaded = download(release_at("/releases/p.exe", signature));
  ASSERT_FALSE(downloaded.package);
  EXPECT_EQ(downloaded.package.error(), "the package request was redirected away from https");
}

// The package download in virtual time, with the 600-second time-out the client sets: the loopback
// server sends each piece in real milliseconds, and the test moves the runtime's clock on between
// pieces as a slow link would take them.
class DownloadInVirtualTime : public UpdaterTest {
 protected:
  // The same 600 s that the stalled test expects in its error text.
  static constexpr auto kTimeout = std::chrono::seconds(600);

  // Shared by the progress callback, which runs on the virtual runtime's threads, and the test
  // thread. The mutex guards both counters, and the condition variable wakes next_piece_after.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t pieces = 0;
    rt::SteadyTime last_piece_at{};  // on the virtual clock
  };

  // Spawned rather than run with run_sync, so the test thread stays free to move the clock.
  // last_piece_at starts at the current virtual time, so the first gap is counted from the start
  // of the download.
  rt::JoinHandle<Result<VerifiedPackage>> start_download(const std::string& signature) {
    auto updater = Updater::create(config());
    EXPECT_TRUE(updater);
    auto release = release_at("/releases/p.exe", signature);
    release.download_timeout = kTimeout;
    seen->last_piece_at = clock.now_steady();
    // The lambda captures the shared Seen and a pointer to the fixture's clock; it notifies only
    // after releasing the lock.
    DownloadProgress on_progress = [seen = seen, clock = &clock](std::uint64_t, std::optional<std::uint64_t>) {
      {
        std::lock_guard lock(seen->mutex);
        ++seen->pieces;
        seen->last_piece_at = clock->now_steady();
      }
      seen->changed.notify_all();
    };
    auto task = [](Updater u, Release r, DownloadProgress p) -> rt::Task<Result<VerifiedPackage>> {
      co_return co_await u.download(std::move(r), std::move(p));
    };
    return virtual_runtime.spawn(task(std::move(*updater), std::move(release), std::move(on_progress)));
  }

  // Waits in real time for a piece after the first `pieces`; false when none comes within `limit`.
  bool next_piece_after(std::size_t pieces, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // wait_for with a predicate returns the predicate's value when it stops waiting, so a time-out
    // with no new piece gives false.
    std::unique_lock lock(seen->mutex);
    return seen->changed.wait_for(lock, limit, [&] { return seen->pieces > pieces; });
  }
  rt::SteadyTime last_piece_at() {
    std::lock_guard lock(seen->mutex);
    return seen->last_piece_at;
  }

  // Whether the download ends within `real_limit` of real time.
  static bool ends(const rt::JoinHandle<Result<VerifiedPackage>>& download, std::chrono::milliseconds real_limit) {
    // Measured on the real clock, because the download finishes only as the server delivers in
    // real time.
    const auto deadline = std::chrono::steady_clock::now() + real_limit;
    while (!download.finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return download.finished();
  }

  // Members are built in declaration order, so clock exists before virtual_runtime takes its
  // address.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  rt::VirtualClock clock;
  rt::Runtime virtual_runtime{rt::RuntimeOptions{.clock = &clock}};
};

// Ten pieces of 2000 bytes, each sent 20 real milliseconds after the one before.
TEST_F(DownloadInVirtualTime, ASlowButSteadyPackageIsFetchedPastTheTimeOut) {
  constexpr std::uint64_t kPiece = 2000;
  constexpr std::uint64_t kSize = 10 * kPiece;
  Reply trickle = Reply::ok(Body::pattern(kSize));
  trickle.chunk_size = kPiece;
  trickle.chunk_delay = std::chrono::milliseconds(20);
  server->script("/releases/p.exe", {trickle});
  const auto start = clock.now_steady();
  auto download = start_download(release_signed(test::pattern_bytes(0, kSize)));

  // The clock moves on 50 s at a time up to 400 s past the last piece, then waits for the next:
  // minutes between pieces, never ten, and far past 600 s in all.
  const auto real_limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The clock is moved only while the gap since the last piece is under 400 s, so no gap reaches
  // 600 s. For example, the gap goes 0, 50, … 350, 400; the clock then waits for the next piece.
  // If each of the ten pieces comes only after 400 s, the whole download takes about 4000 virtual
  // seconds.
  while (!download.finished() && std::chrono::steady_clock::now() < real_limit) {
    if (clock.now_steady() - last_piece_at() < std::chrono::seconds(400)) {
      clock.advance(std::chrono::seconds(50));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_TRUE(download.finished());
  auto package = download.wait();
  ASSERT_TRUE(package);
  ASSERT_TRUE(*package) << package->error();
  EXPECT_EQ((*package)->size(), kSize);
  // The total virtual time is past the time-out, so the time-out applies to each gap, not to the
  // whole download.
  EXPECT_GT(clock.now_steady() - start, kTimeout);
}

// With pieces of 1000 bytes and a stall after 1000, exactly one piece arrives. Waiting for it
// fixes last_piece_at before the clock moves.
TEST_F(DownloadInVirtualTime, AStalledDownloadEndsAtItsTimeOut) {
  Reply stalled = Reply::ok(Body::pattern(10'000));
  stalled.chunk_size = 1000;
  stalled.stall_after = 1000;
  server->script("/releases/p.exe", {stalled});
  auto download = start_download(release_signed(test::pattern_bytes(0, 10'000)));
  ASSERT_TRUE(next_piece_after(0));

  // A second short of 600 s since the last byte, the download still waits.
  clock.advance(kTimeout - std::chrono::seconds(1));
  // 200 real milliseconds give the runtime time to act on the advance; the download must still be
  // running.
  EXPECT_FALSE(ends(download, std::chrono::milliseconds(200)));
  // The last second brings the gap to exactly 600 s, which ends the download.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(ends(download, std::chrono::seconds(10)));
  auto package = download.wait();
  ASSERT_TRUE(package);
  ASSERT_FALSE(*package);
  EXPECT_EQ(package->error(), "the package download timed out: nothing arrived for 600 s");
}

// The package is an installer script that writes down its arguments.
class InstallTest : public UpdaterTest {
 protected:
  // Signs the script under the file name of the 0.0.4 package and verifies it with the public key,
  // giving a VerifiedPackage without any download.
  VerifiedPackage package_for(const std::string& script) {
    Bytes bytes(script.begin(), script.end());
    auto package = verify_package(std::move(bytes), release_signed(script), keys->public_key_base64(),
                                  package_file_name("0.0.4"));
    EXPECT_TRUE(package) << package.error();
    return std::move(*package);
  }

  // The script writes its arguments one per line to a .part file and then renames it, so
  // arguments.txt appears only when complete and wait_for never reads half a file.
  std::string installer_script() const {
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (scratch / "arguments.txt").string() + ".part'\nmv '" +
           (scratch / "arguments.txt").string() + ".part' '" + (scratch / "arguments.txt").string() + "'\n";
  }

  // The release the installs below install, kept beside the installer for a retry.
  Release release_for(const std::string& script) {
    // The URL is never fetched here; it is only written into the release record kept beside the
    // installer.
    return Release{
        .version = "0.0.4", .url = "https://release.test/0.0.4/package.sh", .signature = release_signed(script)};
  }

  // Polls until the file exists, using the test helper's own limit.
  bool wait_for(const std::filesystem::path& file) {
    return test::eventually([&] { return std::filesystem::exists(file); });
  }
};

// before_start records whether the installer had already written its file by the time the clean-up
// ran. end_process stands in for ending the client and returns success, so the test process keeps
// running.
TEST_F(InstallTest, TheInstallerStartsBeforeTheCleanUpWithThePrefixAndTheClientsArguments) {
  auto settings = config();
  settings.arguments = {"--flag", "two words"};
  settings.install_prefix = scratch / "prefix";
  std::filesystem::create_directories(settings.install_prefix);
  auto updater = Updater::create(settings).value();
  std::vector<std::string> order;
  InstallHooks hooks{
      .before_start =
          [&] {
            // The installer was started before the clean-up gave up the single-instance guard.
            order.push_back(std::filesystem::exists(scratch / "arguments.txt") || wait_for(scratch / "arguments.txt")
                                ? "clean-up after the start"
                                : "clean-up before the start");
          },
      .end_process = [&]() -> Result<void> {
        order.push_back("exit");
        return {};
      },
  };
  const auto script = installer_script();
  auto installed = updater.install(release_for(script), package_for(script), hooks);
  ASSERT_TRUE(installed) << installed.error();
  // The clean-up must come after the installer's start and before the exit.
  EXPECT_EQ(order, (std::vector<std::string>{"clean-up after the start", "exit"}));

  ASSERT_TRUE(wait_for(scratch / "arguments.txt")) << "the installer never wrote down its arguments";
  // The installer waits on this process by its id, not on its own parent's.
  EXPECT_EQ(read_file(scratch / "arguments.txt"),
            "--prefix=" + (scratch / "prefix").string() + "\n--update\n--client-pid=" + std::to_string(::getpid()) +
                "\n--failure-file=" + (scratch / "install-failed").string() + "\n--args\n--flag\ntwo words\n");

  // The installer file: the verified bytes, readable by this user only, in a private directory.
  std::filesystem::path file;
  // Looks for the private directory the install made; only one such directory is expected under
  // scratch.
  for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
    if (entry.is_directory() && entry.path().filename().string().starts_with("tolvenmark-update-"))
      file = entry.path() / "installer";
  }
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(read_file(file), script);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner can read or write the installer, and only the owner can enter its directory.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Until the installer says otherwise the install has failed, and what a retry needs is kept.
  EXPECT_EQ(read_file(scratch / "install-failed"), "the installer was interrupted\n");
  // The record beside the installer names the version and URL, so a retry needs no new check.
  const auto record = read_file(file.parent_path() / "release.json");
  EXPECT_NE(record.find("\"version\":\"0.0.4\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"url\":\"https://release.test/0.0.4/package.sh\""), std::string::npos) << record;
}

// installer_dir is a plain file, so writing the installer fails, and the clean-up hook must never
// run.
TEST_F(InstallTest, AnInstallerThatCannotBeWrittenFailsBeforeTheCleanUp) {
  auto settings = config();
  settings.installer_dir = scratch / "a-file";
  std::ofstream(settings.installer_dir) << "not a directory";
  auto updater = Updater::create(settings).value();
  bool cleaned = false;
  InstallHooks hooks{.before_start = [&] { cleaned = true; }, .end_process = [] { return Result<void>{}; }};
  auto installed = updater.install(release_for(installer_script()), package_for(installer_script()), hooks);
  ASSERT_FALSE(installed);
  EXPECT_FALSE(cleaned);
}

// XDG_CACHE_HOME is pointed into scratch, and the old value is restored before any ASSERT, so a
// failed assertion cannot leave the environment changed for later tests.
TEST_F(InstallTest, WithoutADirectoryTheInstallerGoesToAPrivateDirectoryOfTheUsersCache) {
  const char* saved = std::getenv("XDG_CACHE_HOME");
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  auto settings = config();
  settings.installer_dir.clear();
  auto updater = Updater::create(settings).value();
  InstallHooks hooks{.before_start = [] {}, .end_process = [] { return Result<void>{}; }};
  auto installed = updater.install(release_for(installer_script()), package_for(installer_script()), hooks);
  if (saved) ::setenv("XDG_CACHE_HOME", saved_value.c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(wait_for(scratch / "arguments.txt")) << "the installer never wrote down its arguments";
  // The updates directory the install made under the redirected cache home.
  const auto updates = scratch / "cache" / "com.tolvenmark.desktop" / "updates";
  struct stat info {};
  ASSERT_EQ(::stat(updates.c_str(), &info), 0);
  // The directory is private to the user, and it holds the installer the install wrote.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::is_empty(updates));
}

}  // namespace
}  // namespace tolvenmark::updates
