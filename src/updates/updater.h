// The updater: asks the release feed for a newer client, downloads a release's package and checks
// its minisign signature, and starts the installer. Transport is https only; a test build may name
// one loopback origin that is also reachable over plain http (the configuration record decides).
//
//   auto updater = Updater::create(config);                     // fails on a bad endpoint or version
//   auto found = co_await updater->check();                     // Release, none, or a CheckError
//   auto package = co_await updater->download(release, on_progress);   // verified, in memory
//   auto started = updater->install(*package, hooks);           // blocking; ends the process
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/runtime/task.h"
#include "platform/text/version.h"
#include "src/updates/package.h"
#include "src/updates/release.h"

namespace tolvenmark::updates {

// The largest release manifest the updater reads.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 20;
// The largest package the updater downloads into memory, whatever the server announces.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;
// How many redirects a package request follows.
inline constexpr int kMaxPackageRedirects = 5;

struct UpdaterConfig {
  std::string endpoint;         // the release feed's URL
  std::string pubkey;           // Base64 of the minisign public-key file packages are verified against
  std::string current_version;  // the running client's version
  std::vector<std::string> platform_keys;  // the manifest's platform entries to look for, in order
  std::chrono::milliseconds check_timeout{15'000};
  std::vector<std::string> arguments;  // the client's own command-line arguments, for the installer
  // Where the installer file is written (made private to the user); the per-user cache's
  // "updates" directory when empty.
  std::filesystem::path installer_dir{};
  // The installation the installer replaces (its prefix); none when empty.
  std::filesystem::path install_prefix{};
  std::optional<std::filesystem::path> ca_file{};  // trust for loopback test servers only
  // Test builds only: this origin ("http://127.0.0.1:8082") may be reached over plain http.
  std::optional<std::string> plain_http_origin{};
};

// Called for every received piece of a package: the bytes received so far and the announced size
// (none without a Content-Length, or when it is 0).
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> size)>;

struct InstallHooks {
  std::function<void()> before_start;          // the window shell's exit clean-up, once the installer runs
  std::function<Result<void>()> end_process;   // asks the window shell to end the process with code 0
};

// The installer's command line (the self-extracting installer of packaging/): "--prefix=" and the
// installation to replace when one is configured, then "--update": wait for this process (named by
// "--client-pid=") to end, replace the installation without questions and start the new client,
// or, when that fails, put the old installation back, write the reason to the file named by
// "--failure-file=" and start the old client; then "--args" and the client's own arguments when
// there are any.
inline constexpr std::string_view kPrefixArgument = "--prefix=";
inline constexpr std::string_view kUpdateArgument = "--update";
inline constexpr std::string_view kClientPidArgument = "--client-pid=";
inline constexpr std::string_view kFailureFileArgument = "--failure-file=";
inline constexpr std::string_view kArgsArgument = "--args";
// In the installer's directory (see UpdaterConfig::installer_dir): the reason an installer gave up,
// left for the next start to show.
inline constexpr std::string_view kFailureFileName = "install-failed";

// In an installer's directory, beside the installer: the release it installs (version, URL,
// signature, notes), so that after a failure the package can be installed again without a new download.
inline constexpr std::string_view kReleaseRecordName = "release.json";
// The reason the failure file holds from the start of an installer until it has switched the
// installation or written its own reason: an installer killed outright leaves it.
inline constexpr std::string_view kInterruptedReason = "the installer was interrupted";

// What the previous update left for this start: the reason its installer gave up, if it did, and
// the directory that still holds its verified package and release.
struct PreviousInstall {
  std::optional<std::string> failure;
  std::optional<std::filesystem::path> kept;
};

// A package kept from an install that failed, verified again for the release the feed offers.
struct KeptPackage {
  Release release;
  VerifiedPackage package;
};

class Updater {
 public:
  static Result<Updater> create(UpdaterConfig config);

  const UpdaterConfig& config() const { return config_; }

  // One request to the feed, bounded by the check time-out as a whole.
  rt::Task<CheckResult> check() const;

  // Downloads the package into memory and verifies its signature with the configured key. Fails on
  // a status outside 200..299, a stall (nothing received for the release's download time-out, on
  // the runtime's clock), a transport failure, or a signature that is malformed, does not match, or
  // names another file than the package file of the release's version (package_file_name).
  rt::Task<Result<VerifiedPackage>> download(Release release, DownloadProgress on_progress) const;

  // Blocking. Checks that the configured installation can be replaced (check_replaceable), writes
  // the package to a new file in a private directory with the release beside it, leaves
  // kInterruptedReason in the failure file, starts it as a script of /bin/sh with
  // installer_arguments(), runs hooks.before_start and ends the process through hooks.end_process
  // (or at once with code 0 when that fails). Returns only on success of the exit request, or with
  // the reason the installation cannot be replaced or the installer could not be started (the hooks
  // not run, nothing left behind).
  Result<void> install(const Release& release, const VerifiedPackage& package, const InstallHooks& hooks) const;

  // The argument list the installer is started with, after the installer's own path, for an
  // installer whose failure file is `failure_file`.
  std::vector<std::string> installer_arguments(const std::filesystem::path& failure_file) const;

  // At start: takes the failure an installer reported in the installer's directory and removes the
  // installer copies that earlier updates left there (those no installer runs from), except the one
  // of a failed install of a release newer than this client, which it names as kept. An installer
  // of this very release (killed once it had switched the installation) or of an older one failed
  // nothing this client could retry: nothing is kept or reported.
  PreviousInstall take_previous_install() const;
  // Blocking. Takes the package kept in `kept` for `offered`, the release the feed offers now: only
  // a package of that very version that verifies against the feed's signature is taken (it spares
  // the download). The directory goes whatever the outcome.
  Result<KeptPackage> take_kept_package(const std::filesystem::path& kept, const Release& offered) const;
  // Blocking. Removes a kept package that no offered release wants.
  static void drop_kept_package(const std::filesystem::path& kept);

 private:
  Updater(UpdaterConfig config, Version current) : config_(std::move(config)), current_(std::move(current)) {}

  UpdaterConfig config_;
  Version current_;
};

}  // namespace tolvenmark::updates
