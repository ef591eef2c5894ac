// The Linux form of the installer start: the verified package becomes a file in a directory only
// this user can enter (under the per-user cache), and is started through the system shell with
// fixed arguments, as a package is installed by hand: a cache on a noexec mount still updates. The
// exit clean-up, which gives up the single-instance guard, runs only once the installer runs: a
// failed start leaves this client whole.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>


#include "platform/base/process_output.h"
#include "platform/fs/user_dirs.h"
#include "platform/json/value.h"
#include "src/updates/install_size.h"
#include "src/updates/package.h"
#include "src/updates/replaceable.h"
#include "src/updates/updater.h"

extern char** environ;

namespace tolvenmark::updates {

namespace {

constexpr std::string_view kInstallerDirPrefix = "tolvenmark-update-";
constexpr std::string_view kInstallerName = "installer";
// The shell every package is a script for.
constexpr std::string_view kShell = "/bin/sh";

std::string system_text(int error) { return std::system_category().message(error); }

struct InstallerFile {
  std::filesystem::path directory;
  std::filesystem::path file;
};

Result<InstallerFile> write_installer(const std::filesystem::path& parent, std::span<const std::uint8_t> bytes) {
  std::string pattern = (parent / (std::string(kInstallerDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot create the installer directory: " + system_text(errno));
  InstallerFile installer{.directory = pattern, .file = std::filesystem::path(pattern) / kInstallerName};

  const int fd = ::open(installer.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot create the installer file: " + system_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      return fail("cannot write the installer file: " + system_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot flush the installer file: " + system_text(error));
  }
  if (::close(fd) != 0) return fail("cannot close the installer file: " + system_text(errno));
  return installer;
}

// A small file written whole and flushed, then moved onto `file`.
Result<void> write_small_file(const std::filesystem::path& file, std::string_view content) {
  auto part = file;
  part += ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot create " + part.string() + ": " + system_text(errno));
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!written || ::rename(part.c_str(), file.c_str()) != 0) {
    ::unlink(part.c_str());
    return fail("cannot write " + file.string() + ": " + system_text(written ? errno : error));
  }
  return {};
}

std::string release_record(const Release& release) {
  json::Value record = {{"version", release.version}, {"url", release.url}, {"signature", release.signature}};
  if (release.notes) record["notes"] = *release.notes;
  if (release.pub_date) record["pub_date"] = *release.pub_date;
  return json::write_compact(record);
}

Result<Release> read_release_record(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = json::parse_value(text);
  if (!parsed) return fail("the kept release record is unreadable");
  const json::Value& record = *parsed;
  if (!record.is_object() || !record.contains("version") || !record["version"].is_string() ||
      !record.contains("url") || !record["url"].is_string() || !record.contains("signature") ||
      !record["signature"].is_string()) {
    return fail("the kept release record is unreadable");
  }
  Release release{.version = record["version"], .url = record["url"], .signature = record["signature"]};
  if (record.contains("notes") && record["notes"].is_string()) release.notes = record["notes"].get<std::string>();
  if (record.contains("pub_date") && record["pub_date"].is_string())
    release.pub_date = record["pub_date"].get<std::string>();
  return release;
}

void remove_installer(const InstallerFile& installer) {
  std::error_code ignored;
  std::filesystem::remove_all(installer.directory, ignored);
}

Result<void> start_installer(const std::filesystem::path& file, const std::vector<std::string>& arguments) {
  // The shell reads the package as its script: nothing needs the right to execute the file itself.
  std::string program(kShell);
  std::vector<std::string> strings{program, file.string()};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int error = 0;
  pid_t child = 0;
  error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) return fail("cannot start the installer: " + system_text(error));
  return {};
}

// The directory installers are written to: the configured one, or the per-user cache's "updates".
Result<std::filesystem::path> installer_home(const std::filesystem::path& configured) {
  if (!configured.empty()) return configured;
  auto cache = fs::cache_dir();
  if (!cache) return fail("no directory for the installer: " + cache.error());
  return *cache / "updates";
}

Result<std::filesystem::path> installer_parent(const std::filesystem::path& configured) {
  auto parent = installer_home(configured);
  if (!parent) return fail(parent.error());
  auto made = fs::private_dir(*parent);
  if (!made) return fail("no directory for the installer: " + made.error());
  return *made;
}

// Whether a running process was started with `file` as one of its arguments (a script installer
// runs as its interpreter's argument).
bool runs_from(const std::filesystem::path& file) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    for (std::string argument; std::getline(in, argument, '\0');) {
      if (argument == file.string()) return true;
    }
  }
  return false;
}

// The reason an installer wrote, at most a few lines.
std::string read_reason(const std::filesystem::path& file) {
  constexpr std::size_t kReasonLimit = 4096;
  std::ifstream in(file, std::ios::binary);
  std::string reason(kReasonLimit, '\0');
  in.read(reason.data(), static_cast<std::streamsize>(reason.size()));
  reason.resize(static_cast<std::size_t>(in.gcount()));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return reason.empty() ? std::string("the installer gave no reason") : reason;
}

}  // namespace

Result<void> Updater::install(const Release& release, const VerifiedPackage& package, const InstallHooks& hooks) const {
  // Once this client has ended, nobody is left to tell the user that its installation could not be
  // written; what can be known beforehand is checked now.
  if (!config_.install_prefix.empty()) {
    const auto needed = bytes_to_write(package.bytes(), config_.install_prefix);
    if (auto replaceable = check_replaceable(config_.install_prefix, needed); !replaceable) {
      return fail("the installation cannot be replaced: " + replaceable.error());
    }
  }

  auto parent = installer_parent(config_.installer_dir);
  if (!parent) return fail(parent.error());

  auto installer = write_installer(*parent, package.bytes());
  if (!installer) return fail(installer.error());
  const auto failure_file = *parent / kFailureFileName;
  // Until the installer has switched the installation or said why it could not, the install has
  // failed: an installer killed outright leaves this for the next start, with what a retry needs.
  auto recorded = write_small_file(installer->directory / kReleaseRecordName, release_record(release));
  if (recorded) recorded = write_small_file(failure_file, std::string(kInterruptedReason) + "\n");
  if (!recorded) {
    remove_installer(*installer);
    return recorded;
  }

  // The installer waits for this process to end before it starts a client again, so the clean-up
  // may follow the start; a start that fails leaves the guard held.
  if (auto started = start_installer(installer->file, installer_arguments(failure_file)); !started) {
    remove_installer(*installer);
    std::error_code ignored;
    std::filesystem::remove(failure_file, ignored);
    return started;
  }
  if (hooks.before_start) hooks.before_start();
  // The installer replaces this installation and starts the client again; this process ends now.
  if (!hooks.end_process || !hooks.end_process()) {
    end_process(0);
  }
  return {};
}

PreviousInstall Updater::take_previous_install() const {
  PreviousInstall previous;
  auto home = installer_home(config_.installer_dir);
  std::error_code error;
  if (!home || !std::filesystem::is_directory(std::filesystem::symlink_status(*home, error))) return previous;
  const auto failure_file = *home / kFailureFileName;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(failure_file, error))) {
    previous.failure = read_reason(failure_file);
    std::filesystem::remove(failure_file, error);
  }
  // The newest installer copy with its release is the one whose install failed.
  std::optional<std::filesystem::file_time_type> newest;
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(*home, error)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(kInstallerDirPrefix) || runs_from(entry.path() / kInstallerName)) continue;
    left.push_back(entry.path());
    std::error_code unknown;
    const auto written = std::filesystem::last_write_time(entry.path() / kReleaseRecordName, unknown);
    if (previous.failure && !unknown && (!newest || written > *newest)) {
      newest = written;
      previous.kept = entry.path();
    }
  }
  for (const auto& directory : left) {
    if (directory == previous.kept) continue;
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  // Killed after it had switched the installation to this very release, the installer failed
  // nothing; an install of an older release has nothing left to retry.
  if (previous.kept) {
    auto release = read_release_record(*previous.kept / kReleaseRecordName);
    const auto version = release ? parse_version(release->version) : std::nullopt;
    if (version && compare_versions(*version, current_) != std::strong_ordering::greater) {
      std::filesystem::remove_all(*previous.kept, error);
      previous = {};
    }
  }
  return previous;
}

Result<KeptPackage> Updater::take_kept_package(const std::filesystem::path& kept, const Release& offered) const {
  auto release = read_release_record(kept / kReleaseRecordName);
  std::ifstream in(kept / kInstallerName, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool read = in.good() || in.eof();
  in.close();
  drop_kept_package(kept);
  if (!release) return fail(release.error());
  if (release->version != offered.version) {
    return fail("the kept package is of " + release->version + ", the feed offers " + offered.version);
  }
  if (!read || bytes.empty()) return fail("the kept package is unreadable");
  const auto file = package_file_name(offered.version);
  auto package = verify_package(std::move(bytes), offered.signature, config_.pubkey, file);
  if (!package) return fail(package.error());
  return KeptPackage{.release = offered, .package = std::move(*package)};
}

void Updater::drop_kept_package(const std::filesystem::path& kept) {
  std::error_code ignored;
  std::filesystem::remove_all(kept, ignored);
}

}  // namespace tolvenmark::updates
