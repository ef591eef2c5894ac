// The Linux form of the installer start: the verified package becomes an executable file in a
// directory only this user can enter (under the per-user cache, not the system's temporary
// directory, which is often mounted noexec), and is started directly with fixed arguments. The
// exit clean-up, which gives up the single-instance guard, runs only once the installer runs: a
// failed start leaves this client whole.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs/user_dirs.h"
#include "platform/updater/interrupted.h"
#include "platform/updater/replaceable.h"
#include "platform/updater/updater.h"

extern char** environ;

namespace tolvenmark::updater {

namespace {

constexpr std::string_view kInstallerDirPrefix = "tolvenmark-update-";
// The reason left for the next start when the start found a killed installer's work and undid it.
constexpr std::string_view kInterruptedReason = "the installer was interrupted";

std::string system_text(int error) { return std::system_category().message(error); }

struct InstallerFile {
  std::filesystem::path directory;
  std::filesystem::path file;
};

Result<InstallerFile> write_installer(const std::filesystem::path& parent, std::span<const std::uint8_t> bytes) {
  std::string pattern = (parent / (std::string(kInstallerDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot create the installer directory: " + system_text(errno));
  InstallerFile installer{.directory = pattern, .file = std::filesystem::path(pattern) / "installer"};

  const int fd = ::open(installer.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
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
  // Closed before it is started: a file still open for writing cannot be executed.
  if (::close(fd) != 0) return fail("cannot close the installer file: " + system_text(errno));
  return installer;
}

void remove_installer(const InstallerFile& installer) {
  std::error_code ignored;
  std::filesystem::remove_all(installer.directory, ignored);
}

Result<void> start_installer(const std::filesystem::path& file, const std::vector<std::string>& arguments) {
  std::string program = file.string();
  std::vector<std::string> strings{program};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int error = 0;
  // Another thread's fork may briefly hold a copy of the just-closed write descriptor, which
  // makes the kernel refuse to execute the file ("text file busy"); that passes within moments.
  for (int attempt = 0; attempt < 10; ++attempt) {
    pid_t child = 0;
    error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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

Result<void> Updater::install(const VerifiedPackage& package, const InstallHooks& hooks) const {
  // Once this client has ended, nobody is left to tell the user that its installation could not be
  // written; what can be known beforehand is checked now.
  if (!config_.install_prefix.empty()) {
    if (auto replaceable = check_replaceable(config_.install_prefix, unpacked_size(package.bytes())); !replaceable) {
      return fail("the installation cannot be replaced: " + replaceable.error());
    }
  }

  auto parent = installer_parent(config_.installer_dir);
  if (!parent) return fail(parent.error());

  auto installer = write_installer(*parent, package.bytes());
  if (!installer) return fail(installer.error());

  // The installer waits for this process to end before it replaces the installation, so the
  // clean-up may follow the start; a start that fails leaves the guard held.
  if (auto started = start_installer(installer->file, installer_arguments(*parent / kFailureFileName)); !started) {
    remove_installer(*installer);
    return started;
  }
  if (hooks.before_start) hooks.before_start();
  // The installer replaces this installation and starts the client again; this process ends now.
  if (!hooks.end_process || !hooks.end_process()) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  return {};
}

InterruptedInstall Updater::undo_interrupted_install() const {
  InterruptedInstall found;
  if (config_.install_prefix.empty()) return found;
  // Taken before the undo, which may move this very file into the stage it then removes.
  const auto executable = fs::executable_path();
  if (!undo_interrupted_installs(config_.install_prefix).any) return found;
  found.undone = true;
  // Restarting makes sense only where a client is installed again.
  std::error_code error;
  if (executable && std::filesystem::is_regular_file(*executable, error)) {
    found.client_replaced = !fs::is_running_executable(*executable);
  }
  if (auto home = installer_parent(config_.installer_dir)) {
    const auto failure_file = *home / kFailureFileName;
    std::ofstream(failure_file, std::ios::binary | std::ios::trunc) << kInterruptedReason << '\n';
  }
  return found;
}

PreviousInstall Updater::take_previous_install() const {
  PreviousInstall previous;
  auto home = installer_home(config_.installer_dir);
  std::error_code error;
  if (!home || !std::filesystem::is_directory(std::filesystem::symlink_status(*home, error))) return previous;
  for (const auto& entry : std::filesystem::directory_iterator(*home, error)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(kInstallerDirPrefix) || runs_from(entry.path() / "installer")) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
  const auto failure_file = *home / kFailureFileName;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(failure_file, error))) {
    previous.failure = read_reason(failure_file);
    std::filesystem::remove(failure_file, error);
  }
  return previous;
}

}  // namespace tolvenmark::updater
