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
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs/user_dirs.h"
#include "platform/updater/updater.h"

extern char** environ;

namespace tolvenmark::updater {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

struct InstallerFile {
  std::filesystem::path directory;
  std::filesystem::path file;
};

Result<InstallerFile> write_installer(const std::filesystem::path& parent, std::span<const std::uint8_t> bytes) {
  std::string pattern = (parent / "tolvenmark-update-XXXXXX").string();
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

Result<std::filesystem::path> installer_parent(const std::filesystem::path& configured) {
  std::filesystem::path parent = configured;
  if (parent.empty()) {
    auto cache = fs::cache_dir();
    if (!cache) return fail("no directory for the installer: " + cache.error());
    parent = *cache / "updates";
  }
  auto made = fs::private_dir(parent);
  if (!made) return fail("no directory for the installer: " + made.error());
  return *made;
}

}  // namespace

Result<void> Updater::install(const VerifiedPackage& package, const InstallHooks& hooks) const {
  auto parent = installer_parent(config_.installer_dir);
  if (!parent) return fail(parent.error());

  auto installer = write_installer(*parent, package.bytes());
  if (!installer) return fail(installer.error());

  // The installer waits for this process to end before it replaces the installation, so the
  // clean-up may follow the start; a start that fails leaves the guard held.
  if (auto started = start_installer(installer->file, installer_arguments()); !started) {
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

}  // namespace tolvenmark::updater
