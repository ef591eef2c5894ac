// The client as a user installs it, and its self-update end to end: the package of version N is
// installed into a temporary prefix whose name holds a space, an ampersand and Chinese characters;
// the installed client, started with arguments, checks a loopback release host that offers N+1 and
// refuses a tampered package without touching its installation; an installation it cannot write
// refuses the install before the client ends and keeps the package; an installer interrupted
// midway leaves N and starts it again, which tells the user and offers the package it kept; an
// installer killed midway leaves N and a release no link names, which two clients starting together
// clear; at last the kept package, without a new download, replaces N by N+1, which starts from the
// same prefix with the user's arguments and reaches its window and page.
// The release host speaks https with a certificate of a CA made for the run.
// The menu commands are given as a user gives them, by keyboard, to the window under Xvfb.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/build_config.h"
#include "platform/base/architecture.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/user_dirs.h"
#include "src/runtime_log/runtime_log.h"
#include "tests/support/client_process.h"
#include "tests/support/test_certificate.h"
#include "tests/e2e/install/site_visits.h"

extern char** environ;

namespace tolvenmark::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFeedPath = "/brassel/tolvenmark-desktop/stable/latest.json";
constexpr std::string_view kReleases = "/brassel/tolvenmark-desktop/releases/";
constexpr std::string_view kDesktopEntry = "share/applications/com.tolvenmark.desktop.desktop";
constexpr std::string_view kMetainfo = "share/metainfo/com.tolvenmark.desktop.metainfo.xml";
constexpr std::string_view kNoticeTitle = "Tolvenmark 客户端更新";
constexpr std::string_view kInstallFailedNotice = "客户端更新安装失败。请检查安装目录是否可写，稍后通过菜单重试安装。";
// The user id whose files a package of another packager holds.
constexpr uid_t kOtherUser = 4242;

int port_of(std::string_view origin) { return std::stoi(std::string(origin.substr(origin.rfind(':') + 1))); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string content(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  return content;
}

// A path as one word of a shell command line.
std::string quoted(const fs::path& path) {
  std::string word = "'";
  for (char c : path.string()) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Runs a shell command line; its output goes to `log`.
int shell(const std::string& command, const fs::path& log) {
  const int status = std::system((command + " >>" + quoted(log) + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path only_file(const fs::path& directory, std::string_view suffix) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().string().ends_with(suffix)) return entry.path();
  }
  return {};
}

// The shell command that writes the archive a package holds (its lines after the installer's), or
// "false" for a file that is no package.
std::string archive_command(const fs::path& package) {
  const std::string head = read_file(package).substr(0, 1 << 16);
  const auto tail = head.find("tail -n +");
  if (tail == std::string::npos) return "false";
  return "tail -n +" + head.substr(tail + 9, head.find_first_not_of("0123456789", tail + 9) - tail - 9) + " " +
         quoted(package);
}

// Every entry of a tree with what it holds (a file's digest, a link's target, "dir"), to compare an
// installation before and after.
std::map<std::string, std::string> tree_of(const fs::path& top) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    // By the entry's own path: fs::relative would name a link by where it leads.
    const auto relative = it->path().lexically_relative(top).string();
    if (it->is_symlink()) tree[relative] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) tree[relative] = "dir";
    else tree[relative] = crypto::sha256_hex(read_file(it->path()));
  }
  return tree;
}

// The entries of `directory` whose names begin with `start`.
std::vector<std::string> entries_starting(const fs::path& directory, std::string_view start) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(start)) found.push_back(name);
  }
  return found;
}

// The processes whose program lies in `directory` (the client that the installer started is no
// child of this test, and runs from its release directory).
std::vector<pid_t> processes_in(const fs::path& directory) {
  std::vector<pid_t> found;
  std::error_code error;
  const auto canonical = fs::weakly_canonical(directory, error).string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe.string().starts_with(canonical)) found.push_back(std::stoi(name));
  }
  return found;
}

// The parent of a process, or 0 when it has ended.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  // The command name in parentheses may hold spaces and parentheses: the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// The processes whose command line names `text` in an argument (an installer runs as its
// interpreter's argument).
std::vector<pid_t> processes_naming(std::string_view text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// A process's arguments after its program.
std::vector<std::string> arguments_of(pid_t pid) {
  // A file of /proc has no size to read ahead of its content.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string all(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// The client a desktop entry launches, as GLib reads the entry: none when the desktop would not
// show it (a malformed entry, or a TryExec that names no program).
std::optional<std::string> launched_program(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return std::nullopt;
  std::optional<std::string> program;
  gchar** argv = nullptr;
  const char* line = g_app_info_get_commandline(G_APP_INFO(info));
  if (line != nullptr && g_shell_parse_argv(line, nullptr, &argv, nullptr) && argv[0] != nullptr &&
      argv[1] == nullptr) {
    program = argv[0];
  }
  g_strfreev(argv);
  g_object_unref(info);
  return program;
}

// The installer header the packages are made with: the build's, or, to see what these tests catch,
// another one that TOLVENMARK_TEST_INSTALLER_HEADER names (a deliberately broken copy).
std::string header_option() {
  const char* header = std::getenv("TOLVENMARK_TEST_INSTALLER_HEADER");
  return header == nullptr || *header == '\0' ? std::string() : " -D CPACK_STGZ_HEADER_FILE=" + quoted(header);
}

// Version N's package, made from the build as its package target makes it.
fs::path package_n(const fs::path& into, const fs::path& log) {
  const fs::path build(TOLVENMARK_BUILD_DIR);
  if (shell(std::string(TOLVENMARK_CPACK) + " --config " + quoted(build / "CPackConfig.cmake") + header_option() +
                " -B " + quoted(into),
            log) != 0) {
    return {};
  }
  return only_file(into, ".sh");
}

// A directory where every file and directory is removed after a test, immutable ones too.
struct TempTop {
  explicit TempTop(std::string_view name)
      : path(fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempTop() {
    std::system(("chattr -R -i " + quoted(path) + " >/dev/null 2>&1").c_str());
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// The package as a user runs it, without a display. Version N's package is made once.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    top = std::make_unique<TempTop>("tolvenmark-install-package");
    package = package_n(top->path / "package", top->path / "steps.log");
  }
  static void TearDownTestSuite() { top.reset(); }
  void SetUp() override { ASSERT_FALSE(package.empty()) << read_file(top->path / "steps.log"); }

  static inline std::unique_ptr<TempTop> top;
  static inline fs::path package;
};

TEST_F(Package, NobodyButItsOwnerMayChangeIt) {
  EXPECT_EQ(fs::status(package).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}

// The desktop entry names the installed client whatever characters the prefix holds, and it is
// written from the prefix as data: a prefix that is also a command runs nothing.
TEST_F(Package, TheDesktopEntryNamesTheClientInAnyPrefix) {
  const auto log = top->path / "entry.log";
  const auto ran = top->path / "ran";
  const std::vector<std::string> prefixes{
      "with space",
      "a&b",
      "训练客户端",
      "back\\slash",
      "quote\"d",
      "dollar$HOME",
      "it's",
      "tab\there",
      "x|touch " + ran.string() + "|",
  };
  for (const auto& name : prefixes) {
    const auto prefix = top->path / "prefixes" / name;
    ASSERT_EQ(shell("sh " + quoted(package) + " --prefix=" + quoted(prefix), log), 0) << name << "\n" << read_file(log);
    const auto client = prefix / "bin" / "tolvenmark";
    ASSERT_TRUE(fs::exists(client)) << name;
    EXPECT_EQ(launched_program(prefix / std::string(kDesktopEntry)), client.string())
        << name << "\n" << read_file(prefix / std::string(kDesktopEntry));
  }
  EXPECT_FALSE(fs::exists(ran)) << "the prefix ran as a command";

  // A percent sign would start a field code; GLib does not expand "%%" when it looks for the
  // program, so this entry is read as the format says rather than through GLib.
  const auto percent = top->path / "prefixes" / "per%cent";
  ASSERT_EQ(shell("sh " + quoted(package) + " --prefix=" + quoted(percent), log), 0);
  const auto entry = read_file(percent / std::string(kDesktopEntry));
  EXPECT_NE(entry.find("\nExec=\"" + (top->path / "prefixes" / "per%%cent" / "bin" / "tolvenmark").string() + "\"\n"),
            std::string::npos)
      << entry;
}

// As the updater starts it, the installer waits for the process it is told of, whoever its own
// parent is, and replaces the installation once that process has ended.
TEST_F(Package, AnUpdateWaitsForTheClientItIsToldOf) {
  const auto log = top->path / "wait.log";
  const auto prefix = top->path / "waited";
  pid_t client = 0;
  char sleep_program[] = "/bin/sleep";
  char seconds[] = "2";
  char* argv[] = {sleep_program, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&client, sleep_program, nullptr, nullptr, argv, environ), 0);
  const auto started = std::chrono::steady_clock::now();
  // The client it starts afterwards has no display and ends at once. Started without HOME, as a
  // service may be: the prefix is named, so nothing needs it.
  EXPECT_EQ(
      shell("env -u DISPLAY -u WAYLAND_DISPLAY -u HOME sh " + quoted(package) + " --prefix=" + quoted(prefix) +
                " --update --client-pid=" + std::to_string(client) + " --failure-file=" + quoted(top->path / "failed"),
            log),
      0)
      << read_file(log);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::waitpid(client, nullptr, 0);
  EXPECT_GE(waited, 2s) << "the installer did not wait for the client";
  EXPECT_LT(waited, 30s) << "the installer waited for another process than the client";
  EXPECT_TRUE(fs::exists(prefix / "bin" / "tolvenmark"));
  EXPECT_FALSE(fs::exists(top->path / "failed")) << read_file(top->path / "failed");
}

// --- The installer as a hostile machine meets it ----------------------------------------------------
// Releases N (this build's package), N+1 (as root, its files are another user id's, in modes that a
// group could write) and N+2 (without the metadata file), and N from the installer of files in
// place that releases up to 0.0.3 had. After every fault the prefix holds one whole release: the
// launcher leads into a release directory whose files are those of N or N+1, and the desktop entry
// launches the launcher.
class Installer : public ::testing::Test {
 protected:
  struct Release {
    fs::path package;
    std::map<std::string, std::string> tree;  // what a release directory of it holds, but the desktop entry
  };

  static void SetUpTestSuite() {
    top = std::make_unique<TempTop>("tolvenmark-installer");
    const auto log = top->path / "packages.log";
    const fs::path build(TOLVENMARK_BUILD_DIR);
    n.package = package_n(top->path / "n", log);
    // A package as a user of another id builds it, from the installed tree with a marker of its own.
    const auto stage = top->path / "stage";
    ASSERT_EQ(
        shell(std::string(TOLVENMARK_CMAKE) + " --install " + quoted(build) + " --strip --prefix " + quoted(stage),
              log),
        0);
    std::ofstream(stage / "share" / "tolvenmark" / "release.txt") << "0.0.4";
    fs::path to_the_other_user;
    if (::geteuid() == 0) {
      ASSERT_EQ(shell("chmod -R g+w " + quoted(stage), log), 0);
      to_the_other_user = handing_files_to(kOtherUser);
    }
    n1.package = package_of(stage, "0.0.4", top->path / "n1", to_the_other_user, log);
    std::ofstream(stage / "share" / "tolvenmark" / "release.txt") << "0.0.5";
    fs::remove(stage / std::string(kMetainfo));
    n2.package = package_of(stage, "0.0.5", top->path / "n2", to_the_other_user, log);
    ASSERT_EQ(shell(std::string(TOLVENMARK_CPACK) + " --config " + quoted(build / "CPackConfig.cmake") +
                        " -D CPACK_STGZ_HEADER_FILE=" + quoted(TOLVENMARK_IN_PLACE_HEADER) + " -B " +
                        quoted(top->path / "in-place"),
                    log),
              0);
    in_place = only_file(top->path / "in-place", ".sh");
    for (auto* release : {&n, &n1, &n2}) {
      ASSERT_FALSE(release->package.empty()) << read_file(log);
      const auto reference = top->path / ("reference-" + release->package.stem().string());
      ASSERT_EQ(shell("sh " + quoted(release->package) + " --prefix=" + quoted(reference), log), 0) << read_file(log);
      release->tree = release_tree(reference / "lib" / "tolvenmark" / "current");
    }
    ASSERT_FALSE(in_place.empty());
  }
  static void TearDownTestSuite() { top.reset(); }

  // A CPack script that makes `user` the owner of every file CPack has gathered, before it archives
  // them: the package then holds the files as that user's own packaging would. CPack itself runs as
  // the test does, since the build's configuration may lie in a clone that no other user can enter.
  static fs::path handing_files_to(uid_t user) {
    const auto script = top->path / "hand-over.cmake";
    std::ofstream(script) << "execute_process(COMMAND chown -R " << user << ':' << user
                          << " \"${CPACK_TEMPORARY_INSTALL_DIRECTORY}\" RESULT_VARIABLE status)\n"
                             "if(NOT status EQUAL 0)\n"
                             "  message(FATAL_ERROR \"the gathered files stay ours\")\n"
                             "endif()\n";
    return script;
  }

  // Packs `stage` as release `version`; `before_archiving`, when given, is a CPack script that runs
  // on the gathered files.
  static fs::path package_of(const fs::path& stage, const std::string& version, const fs::path& into,
                             const fs::path& before_archiving, const fs::path& log) {
    const fs::path build(TOLVENMARK_BUILD_DIR);
    const std::string arch(build_architecture());
    fs::create_directories(into);
    const std::string pre_build =
        before_archiving.empty() ? std::string() : " -D CPACK_PRE_BUILD_SCRIPTS=" + quoted(before_archiving);
    if (shell(std::string(TOLVENMARK_CPACK) + " --config " + quoted(build / "CPackConfig.cmake") + header_option() +
                  pre_build + " -D CPACK_PACKAGE_VERSION=" + version + " -D CPACK_PACKAGE_FILE_NAME=tolvenmark-" +
                  version + "-linux-" + arch + " -D CPACK_INSTALL_CMAKE_PROJECTS= -D 'CPACK_INSTALLED_DIRECTORIES=" +
                  stage.string() + ";/'" + " -B " + quoted(into),
              log) != 0) {
      return {};
    }
    return only_file(into, ".sh");
  }

  // The package's archive as tar lists it, owners by number ("-rwxrwxr-x 4242/4242 ... bin/tolvenmark").
  static std::vector<std::string> archive_listing(const fs::path& package) {
    const auto listing = top->path / ("listing-" + package.stem().string());
    fs::remove(listing);
    if (shell(archive_command(package) + " | tar tvzf - --numeric-owner", listing) != 0) return {};
    std::vector<std::string> lines;
    std::istringstream in(read_file(listing));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A file by its content, a large one by its size and its ends (a file that a kill or a full disk
  // cut short differs there).
  static std::string fingerprint(const fs::path& file) {
    constexpr std::size_t kEnd = 1 << 20;
    const auto size = fs::file_size(file);
    if (size <= 2 * kEnd) return crypto::sha256_hex(read_file(file));
    std::ifstream in(file, std::ios::binary);
    std::string ends(2 * kEnd, '\0');
    in.read(ends.data(), kEnd);
    in.seekg(-static_cast<std::streamoff>(kEnd), std::ios::end);
    in.read(ends.data() + kEnd, kEnd);
    return std::to_string(size) + " " + crypto::sha256_hex(ends);
  }

  // What a release directory holds, but the desktop entry and the record of the prefix, which name
  // the prefix.
  static std::map<std::string, std::string> release_tree(const fs::path& release) {
    std::map<std::string, std::string> tree;
    const auto top_dir = fs::canonical(release);
    for (auto it = fs::recursive_directory_iterator(top_dir); it != fs::recursive_directory_iterator(); ++it) {
      const auto relative = fs::relative(it->path(), top_dir).string();
      if (it->is_symlink()) tree[relative] = "-> " + fs::read_symlink(it->path()).string();
      else if (it->is_directory()) tree[relative] = "dir";
      else tree[relative] = fingerprint(it->path());
    }
    tree.erase(std::string(kDesktopEntry));
    tree.erase("installed-prefix");
    return tree;
  }

  // The installer run as a user runs it, stopped at `stop` ("7 KILL") when one is given: its exit
  // status, and whether it came to the point.
  struct Run {
    int status;
    bool stopped;
  };
  Run install(const fs::path& package, const fs::path& prefix, const std::string& stop = {}) {
    const auto file = top->path / "stop";
    fs::remove(file);
    if (!stop.empty()) std::ofstream(file) << stop << "\n";
    const int status = shell("env TOLVENMARK_INSTALLER_STOP=" + quoted(file) + " sh " + quoted(package) +
                                 " --prefix=" + quoted(prefix),
                             top->path / "install.log");
    return {status, !stop.empty() && !fs::exists(file)};
  }

  static fs::path releases_of(const fs::path& prefix) { return prefix / "lib" / "tolvenmark" / "releases"; }

  // Which whole release the prefix holds: "N", "N+1", "N+2", "N in place", or what is wrong.
  std::string whole(const fs::path& prefix) const {
    const auto launcher = prefix / "bin" / "tolvenmark";
    if (launched_program(prefix / std::string(kDesktopEntry)) != launcher.string())
      return "a desktop entry that does not launch the launcher";
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(launcher, error))) {
      // An installation in place: its client and its resources.
      if (fingerprint(launcher) != n.tree.at("bin/tolvenmark")) return "another client in place";
      for (const auto& [path, held] : n.tree) {
        if (!path.starts_with("share/tolvenmark/") || held == "dir") continue;
        if (!fs::is_regular_file(prefix / path) || fingerprint(prefix / path) != held)
          return "in place without " + path;
      }
      return "N in place";
    }
    const auto program = fs::canonical(launcher, error);
    if (error || program.parent_path().parent_path().parent_path() != fs::canonical(releases_of(prefix))) {
      return "a launcher that leads nowhere";
    }
    const auto tree = release_tree(program.parent_path().parent_path());
    if (tree == n.tree) return "N";
    if (tree == n1.tree) return "N+1";
    if (tree == n2.tree) return "N+2";
    return "a release that is neither: " + program.parent_path().parent_path().filename().string();
  }

  // Whether the launcher starts a client: without a display it runs as far as GTK and says so.
  static bool starts(const fs::path& prefix) {
    const auto home = top->path / "start-home";
    const auto output = top->path / "start.log";
    fs::remove(output);
    shell("env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR HOME=" + quoted(home) + " XDG_DATA_HOME=" +
              quoted(home / "data") + " XDG_CONFIG_HOME=" + quoted(home / "config") + " XDG_CACHE_HOME=" +
              quoted(home / "cache") + " " + quoted(prefix / "bin" / "tolvenmark"),
          output);
    return read_file(output).find("GTK cannot be initialised") != std::string::npos;
  }

  // A copy of `package` with the byte `from_end` bytes before its end flipped.
  static fs::path damaged(const fs::path& package, std::size_t from_end) {
    auto bytes = read_file(package);
    bytes[bytes.size() - from_end] ^= 0x01;
    const auto copy = top->path / ("damaged-" + std::to_string(from_end) + ".sh");
    std::ofstream(copy, std::ios::binary) << bytes;
    return copy;
  }

  static std::vector<std::string> releases_in(const fs::path& prefix) {
    return entries_starting(releases_of(prefix), "");
  }
  static std::string named_release(const fs::path& prefix) {
    std::error_code error;
    return fs::read_symlink(prefix / "lib" / "tolvenmark" / "current", error).filename().string();
  }

  static inline std::unique_ptr<TempTop> top;
  static inline Release n, n1, n2;
  static inline fs::path in_place;
};

// The installer killed at each of its steps in turn, over an installation of its own layout and
// over one made in place: every kill leaves N or N+1 whole, N until the switch and N+1 after it,
// nothing of the installation in place goes, and the next install removes what the killed one left.
TEST_F(Installer, KilledAtEveryStepItLeavesOneWholeRelease) {
  for (const auto* first : {&n.package, &in_place}) {
    const auto prefix = top->path / (*first == in_place ? "killed-over-in-place" : "killed");
    ASSERT_EQ(install(*first, prefix).status, 0) << read_file(top->path / "install.log");
    const bool from_in_place = *first == in_place;
    const auto before = whole(prefix);
    ASSERT_EQ(before, from_in_place ? "N in place" : "N");
    const auto original = releases_in(prefix);
    ASSERT_EQ(original.size(), from_in_place ? 0u : 1u);
    bool switched = false;
    int step = 1;
    for (;; ++step) {
      const auto run = install(n1.package, prefix, std::to_string(step) + " KILL");
      if (!run.stopped) {
        EXPECT_EQ(run.status, 0) << read_file(top->path / "install.log");
        break;
      }
      EXPECT_NE(run.status, 0) << "step " << step;
      const auto now = whole(prefix);
      if (now == "N+1") switched = true;
      EXPECT_EQ(now, switched ? "N+1" : before) << "killed at step " << step;
      if (from_in_place) {
        EXPECT_TRUE(fs::exists(prefix / "share" / "tolvenmark" / "map-assets" / "manifest.json")) << step;
      }
      // What an earlier killed run left is gone: besides the named release, at most the one this
      // run made or the one it replaced is left over.
      EXPECT_LE(releases_in(prefix).size(), 2u) << step;
    }
    EXPECT_TRUE(switched) << "no step was after the switch";
    EXPECT_GT(step, 10) << "the installer has fewer steps than it should";
    EXPECT_EQ(whole(prefix), "N+1");
    // Of the killed runs and of N nothing is left but the release that the completed one replaced,
    // which the next start removes.
    auto left = releases_in(prefix);
    std::erase(left, named_release(prefix));
    EXPECT_EQ(left.size(), 1u);
    for (const auto& release : original) EXPECT_FALSE(fs::exists(releases_of(prefix) / release)) << "N is left";
    for (const auto& directory : {prefix / "bin", prefix / "lib" / "tolvenmark", prefix / "share" / "applications"}) {
      EXPECT_TRUE(entries_starting(directory, ".").empty()) << directory;
    }
  }
}

// A file system that is full at each step in turn: as bytes run out during the unpacking, and as
// inodes run out at every file, directory and link the installer makes. Each failed install leaves
// N whole and nothing of its own; once there is room, the same package installs. A first install,
// which makes the launcher and the desktop's folders too, fails as inodes run out near its end and
// names no release, and never tells of an installation without its launcher.
TEST_F(Installer, AFileSystemThatFillsAtEveryStepLeavesTheOldReleaseWhole) {
  const auto mount = top->path / "small";
  fs::create_directories(mount);
  if (shell("mount -t tmpfs -o size=640m,nr_inodes=4000 tmpfs " + quoted(mount), top->path / "mount.log") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { std::system(("umount -l " + quoted(at)).c_str()); }
  } unmount{mount};
  const auto prefix = mount / "prefix";
  ASSERT_EQ(install(n.package, prefix).status, 0);
  const auto named = named_release(prefix);
  const auto free_now = [&] {
    struct statvfs info {};
    ::statvfs(mount.c_str(), &info);
    return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                                                   info.f_favail};
  };
  const auto filler = mount / "filler";
  // Leaves `bytes` and `inodes` free, runs the install, and frees the space again.
  const auto install_with = [&](std::uint64_t bytes, std::uint64_t inodes, const fs::path& package = n1.package,
                                const fs::path& into = {}) {
    fs::create_directories(filler);
    const auto [free_bytes, free_inodes] = free_now();
    if (free_bytes > bytes) {
      EXPECT_EQ(shell("fallocate -l " + std::to_string(free_bytes - bytes) + " " + quoted(filler / "bytes"),
                      top->path / "fill.log"),
                0);
    }
    for (std::uint64_t i = 0; free_now().second > inodes; ++i) std::ofstream(filler / std::to_string(i));
    const auto run = install(package, into.empty() ? prefix : into);
    fs::remove_all(filler);
    return run.status;
  };
  // How many inodes the install takes: one more than the fewest it succeeds with.
  const auto [bytes_before, inodes_before] = free_now();
  std::uint64_t needed_inodes = 0;
  {
    ASSERT_EQ(install(n1.package, prefix).status, 0);
    needed_inodes = inodes_before - free_now().second;
    // Back to N alone, as before.
    ASSERT_EQ(shell("rm -rf " + quoted(releases_of(prefix) / named_release(prefix)) + " && ln -sfn " +
                        quoted(fs::path("releases") / named) + " " + quoted(prefix / "lib" / "tolvenmark" / "current"),
                    top->path / "fill.log"),
              0);
    ASSERT_EQ(whole(prefix), "N");
  }
  // Every step that makes an entry before the unpacking and after it, one in its middle, and bytes
  // running out as it writes.
  ASSERT_GT(needed_inodes, 12u);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> levels;
  for (std::uint64_t inodes = 0; inodes < needed_inodes; ++inodes) {
    if (inodes < 4 || inodes == needed_inodes / 2 || inodes + 8 >= needed_inodes)
      levels.emplace_back(bytes_before, inodes);
  }
  for (const std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{4} << 20})
    levels.emplace_back(bytes, inodes_before);
  for (const auto& [bytes, inodes] : levels) {
    EXPECT_NE(install_with(bytes, inodes), 0) << bytes << " bytes and " << inodes << " inodes free";
    EXPECT_EQ(whole(prefix), "N") << bytes << " bytes and " << inodes << " inodes free\n"
                                  << read_file(top->path / "install.log");
    EXPECT_EQ(releases_in(prefix), std::vector<std::string>{named})
        << bytes << " bytes and " << inodes << " inodes free";
  }
  EXPECT_EQ(install_with(bytes_before, inodes_before), 0);
  EXPECT_EQ(whole(prefix), "N+1");

  const auto first = mount / "first";
  const auto inodes_now = free_now().second;
  ASSERT_EQ(install(n.package, first).status, 0);
  const auto first_inodes = inodes_now - free_now().second;
  fs::remove_all(first);
  ASSERT_GT(first_inodes, 10u);
  // The desktop's cache of entries, written last, may be left out.
  for (std::uint64_t inodes = first_inodes - 10; inodes < first_inodes; ++inodes) {
    if (install_with(bytes_before, inodes, n.package, first) == 0) {
      EXPECT_EQ(whole(first), "N") << inodes << " of " << first_inodes << " inodes free\n"
                                   << read_file(top->path / "install.log");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(first / "lib" / "tolvenmark" / "current"))) << inodes;
    }
    fs::remove_all(first);
  }
  EXPECT_EQ(install_with(bytes_before, inodes_now, n.package, first), 0);
  EXPECT_EQ(whole(first), "N");
}

// As root, every file of the installation belongs to root and only root may change it, whoever
// built the package and whatever modes it holds.
TEST_F(Installer, AsRootTheInstallationBelongsToRootAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  const auto packed = archive_listing(n1.package);
  ASSERT_FALSE(packed.empty()) << "the package's archive cannot be listed";
  const std::string owner = " " + std::to_string(kOtherUser) + "/" + std::to_string(kOtherUser) + " ";
  for (const auto& entry : packed) {
    ASSERT_NE(entry.find(owner), std::string::npos) << "the package holds a file of no other user: " << entry;
    if (entry[0] != 'l') {
      ASSERT_EQ(entry[5], 'w') << "the package holds a file no group may write: " << entry;
    }
  }
  const auto prefix = top->path / "as-root";
  ASSERT_EQ(install(n1.package, prefix).status, 0);
  for (auto it = fs::recursive_directory_iterator(prefix); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    ASSERT_EQ(::lstat(it->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << it->path();
    EXPECT_EQ(info.st_gid, 0u) << it->path();
    if (!S_ISLNK(info.st_mode)) {
      EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u) << it->path();
    }
  }
}

// A prefix whose share directory is a link to a directory elsewhere holding the user's own files,
// and an installation in place whose file list names whole directories: the installs go through
// the link where the desktop looks, and nothing of the user's moves.
TEST_F(Installer, ASymlinkedDirectoryOfThePrefixCarriesNothingOutOfIt) {
  const auto prefix = top->path / "linked";
  const auto elsewhere = top->path / "elsewhere";
  fs::create_directories(elsewhere / "share" / "applications");
  fs::create_directories(prefix / "bin");
  std::ofstream(elsewhere / "share" / "applications" / "other.desktop") << "the user's";
  std::ofstream(prefix / "bin" / "other-tool") << "the user's";
  fs::create_directory_symlink(elsewhere / "share", prefix / "share");
  ASSERT_EQ(install(in_place, prefix).status, 0);
  std::ofstream(prefix / "share" / "tolvenmark" / "installed-files") << "bin\nshare\nlib\n";
  const auto user_files = [&] {
    return read_file(elsewhere / "share" / "applications" / "other.desktop") == "the user's" &&
           read_file(prefix / "bin" / "other-tool") == "the user's" && fs::is_symlink(prefix / "share");
  };
  for (const auto* release : {&n1, &n2}) {
    ASSERT_EQ(install(release->package, prefix).status, 0) << read_file(top->path / "install.log");
    EXPECT_TRUE(user_files());
  }
  EXPECT_EQ(whole(prefix), "N+2");
  EXPECT_FALSE(fs::exists(prefix / std::string(kMetainfo))) << "a file N+2 does not ship was left";
  EXPECT_TRUE(fs::is_symlink(elsewhere / std::string(kDesktopEntry)));
}

// A prefix the installer judges by what its paths are. Over N, each case changes the prefix as
// another user who could write into it would, or as the user's own tools do ($P is the prefix, $O a
// directory outside it, with root's directories and files). Where the prefix is not the installer's
// own, N+1 is refused before anything is made: the message names the path and why, and nothing in
// the prefix or outside it changes. The user's own links to the user's own folders are taken as
// those folders. Undone, the same install succeeds.
TEST_F(Installer, APrefixIsJudgedByWhatItsPathsAre) {
  struct Case {
    const char* name;
    const char* change;
    const char* undo;
    const char* refused_path;  // relative to the prefix; nullptr when the install goes ahead
    const char* why;
    bool needs_root;
  };
  const std::vector<Case> cases{
      {"another user's prefix with links to root's directories and a file",
       "chown 4242:4242 \"$P\" \"$P/lib\" \"$P/lib/tolvenmark\" && mv \"$P/lib/tolvenmark/releases\" \"$O/aside\" && "
       "ln -s \"$O/roots\" \"$P/lib/tolvenmark/releases\" && mv \"$P/lib/tolvenmark/lock\" \"$O/lock-aside\" && "
       "ln -s \"$O/made-by-root\" \"$P/lib/tolvenmark/lock\" && "
       "chown -h 4242:4242 \"$P/lib/tolvenmark/releases\" \"$P/lib/tolvenmark/lock\"",
       "rm \"$P/lib/tolvenmark/releases\" \"$P/lib/tolvenmark/lock\" && "
       "mv \"$O/aside\" \"$P/lib/tolvenmark/releases\" && mv \"$O/lock-aside\" \"$P/lib/tolvenmark/lock\" && "
       "chown 0:0 \"$P\" \"$P/lib\" \"$P/lib/tolvenmark\"",
       "", "it belongs to user 4242", true},
      {"another user's link at the releases",
       "mv \"$P/lib/tolvenmark/releases\" \"$O/aside\" && ln -s \"$O/roots\" \"$P/lib/tolvenmark/releases\" && "
       "chown -h 4242:4242 \"$P/lib/tolvenmark/releases\"",
       "rm \"$P/lib/tolvenmark/releases\" && mv \"$O/aside\" \"$P/lib/tolvenmark/releases\"",
       "lib/tolvenmark/releases", "it is a link of user 4242", true},
      {"another user's link at the lock",
       "rm \"$P/lib/tolvenmark/lock\" && ln -s \"$O/made-by-root\" \"$P/lib/tolvenmark/lock\" && "
       "chown -h 4242:4242 \"$P/lib/tolvenmark/lock\"",
       "rm \"$P/lib/tolvenmark/lock\"", "lib/tolvenmark/lock", "it is a link of user 4242", true},
      {"a link on the way of another user",
       "mv \"$P/share\" \"$O/share\" && ln -s \"$O/share\" \"$P/share\" && chown -h 4242:4242 \"$P/share\"",
       "rm \"$P/share\" && mv \"$O/share\" \"$P/share\"", "share", "it is a link of user 4242", true},
      {"the launcher's folder a link to another user's directory",
       "mv \"$P/bin\" \"$O/bin\" && chown 4242:4242 \"$O/bin\" && ln -s \"$O/bin\" \"$P/bin\"",
       "rm \"$P/bin\" && chown 0:0 \"$O/bin\" && mv \"$O/bin\" \"$P/bin\"", "bin", "it belongs to user 4242", true},
      {"a folder of the desktop that anyone may write", "chmod 0777 \"$P/share/applications\"",
       "chmod 0755 \"$P/share/applications\"", "share/applications", "anyone may write it (mode 777)", false},
      {"a folder that another group may write",
       "chgrp 4242 \"$P/share/metainfo\" && chmod 0775 \"$P/share/metainfo\"",
       "chgrp 0 \"$P/share/metainfo\" && chmod 0755 \"$P/share/metainfo\"", "share/metainfo",
       "group 4242 may write it (mode 775)", true},
      {"the user's own directory at the launcher",
       "rm \"$P/bin/tolvenmark\" && mkdir \"$P/bin/tolvenmark\" && echo notes >\"$P/bin/tolvenmark/notes\"",
       "rm -r \"$P/bin/tolvenmark\"", "bin/tolvenmark", "it is not the installation's to replace", false},
      {"another user's file at the desktop entry",
       "rm \"$P/share/applications/com.tolvenmark.desktop.desktop\" && "
       "echo '[Desktop Entry]' >\"$P/share/applications/com.tolvenmark.desktop.desktop\" && "
       "chown 4242:4242 \"$P/share/applications/com.tolvenmark.desktop.desktop\"",
       "rm \"$P/share/applications/com.tolvenmark.desktop.desktop\"",
       "share/applications/com.tolvenmark.desktop.desktop", "it belongs to user 4242", true},
      {"a link that leads nowhere", "mv \"$P/share\" \"$O/share\" && ln -s \"$O/gone\" \"$P/share\"",
       "rm \"$P/share\" && mv \"$O/share\" \"$P/share\"", "share", "it is a link that leads nowhere", false},
      {"the user's own link to the user's own folder at bin, as stow makes it",
       "mkdir \"$O/dotfiles\" && mv \"$P/bin\" \"$O/dotfiles/bin\" && ln -s \"$O/dotfiles/bin\" \"$P/bin\"", "",
       nullptr, "", false},
      {"the user's own link to the user's own folder at share/applications",
       "mkdir \"$O/dotfiles\" && mv \"$P/share/applications\" \"$O/dotfiles/applications\" && "
       "ln -s \"$O/dotfiles/applications\" \"$P/share/applications\"",
       "", nullptr, "", false},
  };
  const auto log = top->path / "install.log";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (c.needs_root && ::geteuid() != 0) continue;
    const auto place = top->path / ("judged-" + std::to_string(i));
    const auto prefix = place / "prefix";
    const auto outside = place / "outside";
    fs::create_directories(outside / "roots" / "a");
    fs::create_directories(outside / "roots" / "b");
    std::ofstream(outside / "roots" / "a" / "root's") << "root's";
    ASSERT_EQ(install(n.package, prefix).status, 0) << c.name;
    const std::string variables = "env P=" + quoted(prefix) + " O=" + quoted(outside) + " sh -c ";
    ASSERT_EQ(shell(variables + quoted(c.change), log), 0) << c.name << "\n" << read_file(log);
    const auto before = tree_of(place);
    fs::remove(log);
    const auto run = install(n1.package, prefix);
    if (c.refused_path == nullptr) {
      EXPECT_EQ(run.status, 0) << c.name << "\n" << read_file(log);
      EXPECT_EQ(whole(prefix), "N+1") << c.name;
    } else {
      EXPECT_NE(run.status, 0) << c.name;
      const auto path = std::string(*c.refused_path ? (prefix / c.refused_path) : prefix);
      EXPECT_NE(read_file(log).find(path + ": " + c.why), std::string::npos) << c.name << "\n" << read_file(log);
      EXPECT_EQ(tree_of(place), before) << c.name << ": the refused install changed something";
      ASSERT_EQ(shell(variables + quoted(c.undo), log), 0) << c.name << "\n" << read_file(log);
      EXPECT_EQ(install(n1.package, prefix).status, 0) << c.name << "\n" << read_file(log);
      EXPECT_EQ(whole(prefix), "N+1") << c.name;
    }
    EXPECT_TRUE(starts(prefix)) << c.name << "\n" << read_file(top->path / "start.log");
  }
}

// A package damaged by one byte, where only gzip's check of the archive finds it (in its last block,
// in its checksum): the install fails and N runs on. A map damaged in N is not linked into N+1 for
// its name: N+1 unpacks it anew from the package.
TEST_F(Installer, NothingDamagedIsInstalled) {
  const auto prefix = top->path / "damaged";
  ASSERT_EQ(install(n.package, prefix).status, 0);
  const auto named = named_release(prefix);
  for (const std::size_t from_end : {100u, 6u}) {
    EXPECT_NE(install(damaged(n1.package, from_end), prefix).status, 0) << from_end;
    EXPECT_EQ(whole(prefix), "N") << from_end << "\n" << read_file(top->path / "install.log");
    EXPECT_EQ(releases_in(prefix), std::vector<std::string>{named}) << from_end;
    EXPECT_TRUE(starts(prefix)) << from_end;
  }

  const auto objects = fs::path("share") / "tolvenmark" / "map-assets" / "objects";
  const auto map = fs::directory_iterator(releases_of(prefix) / named / objects)->path();
  {
    std::fstream file(map, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(1000);
    file.put('\x7f');
  }
  ASSERT_NE(crypto::sha256_hex(read_file(map)) + ".glb", map.filename().string());
  ASSERT_EQ(install(n1.package, prefix).status, 0) << read_file(top->path / "install.log");
  EXPECT_EQ(whole(prefix), "N+1");
  for (const auto& entry : fs::directory_iterator(releases_of(prefix) / named_release(prefix) / objects)) {
    EXPECT_EQ(crypto::sha256_hex(read_file(entry.path())) + ".glb", entry.path().filename().string());
  }
  EXPECT_TRUE(starts(prefix));
}

// `current` as a hand-edit leaves it, absolute or with a trailing slash, names the release the
// installer keeps: an install that stops before its switch leaves N, and the next one completes.
TEST_F(Installer, AHandEditedLinkStillNamesTheReleaseThatRuns) {
  const std::vector<std::pair<std::string, std::function<fs::path(const fs::path&, const std::string&)>>> forms{
      {"absolute", [](const fs::path& prefix, const std::string& name) { return releases_of(prefix) / name; }},
      {"trailing slash", [](const fs::path&, const std::string& name) { return fs::path("releases/" + name + "/"); }},
  };
  for (const auto& [form, text] : forms) {
    const auto prefix = top->path / ("hand-edited " + form);
    ASSERT_EQ(install(n.package, prefix).status, 0);
    const auto current = prefix / "lib" / "tolvenmark" / "current";
    const auto link = text(prefix, named_release(prefix));
    fs::remove(current);
    fs::create_directory_symlink(link, current);
    EXPECT_TRUE(install(n1.package, prefix, "synced KILL").stopped) << form;
    EXPECT_EQ(whole(prefix), "N") << form;
    EXPECT_EQ(install(n1.package, prefix).status, 0) << form << "\n" << read_file(top->path / "install.log");
    EXPECT_EQ(whole(prefix), "N+1") << form;
    EXPECT_TRUE(starts(prefix)) << form;
  }
}

// The updater's install never switches below the release that runs, which records its version; a
// user who runs an older package by hand goes back to it.
TEST_F(Installer, AnUpdateNeverGoesBelowTheReleaseThatRuns) {
  const auto prefix = top->path / "no-way-back";
  const auto failed = top->path / "update-failed";
  pid_t ended = 0;
  char true_program[] = "/bin/true";
  char* argv[] = {true_program, nullptr};
  ASSERT_EQ(::posix_spawn(&ended, true_program, nullptr, nullptr, argv, environ), 0);
  ::waitpid(ended, nullptr, 0);
  // As the updater starts it, from a copy that a completed install removes; the client it starts
  // afterwards has no display and ends at once.
  const auto update = [&](const fs::path& package) {
    const auto copy = top->path / "update-copy.sh";
    fs::copy_file(package, copy, fs::copy_options::overwrite_existing);
    fs::remove(failed);
    return shell("env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + quoted(top->path / "start-home") + " sh " + quoted(copy) +
                     " --prefix=" + quoted(prefix) + " --update --client-pid=" + std::to_string(ended) +
                     " --failure-file=" + quoted(failed),
                 top->path / "install.log");
  };
  ASSERT_EQ(install(n2.package, prefix).status, 0);
  EXPECT_NE(update(n1.package), 0);
  EXPECT_EQ(whole(prefix), "N+2");
  EXPECT_NE(read_file(failed).find("version 0.0.5 runs"), std::string::npos) << read_file(failed);
  EXPECT_TRUE(starts(prefix));

  EXPECT_EQ(install(n1.package, prefix).status, 0);
  EXPECT_EQ(whole(prefix), "N+1");
  EXPECT_EQ(update(n2.package), 0) << read_file(failed);
  EXPECT_EQ(whole(prefix), "N+2");
  EXPECT_TRUE(starts(prefix));
}

// N, N+1 and N+2 in a row: the maps that the releases ship alike are one file linked into each,
// and nothing of N is left once N+2 is installed.
TEST_F(Installer, ThreeReleasesInARowLeaveNothingOfTheFirst) {
  const auto prefix = top->path / "in-a-row";
  ASSERT_EQ(install(n.package, prefix).status, 0);
  const auto first = named_release(prefix);
  ASSERT_EQ(install(n1.package, prefix).status, 0);
  const auto second = named_release(prefix);
  ASSERT_EQ(install(n2.package, prefix).status, 0);
  EXPECT_EQ(whole(prefix), "N+2");
  auto left = releases_in(prefix);
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{second, named_release(prefix)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected) << "N is still there";
  const auto objects = fs::path("share") / "tolvenmark" / "map-assets" / "objects";
  std::size_t maps = 0;
  for (const auto& entry : fs::directory_iterator(releases_of(prefix) / named_release(prefix) / objects)) {
    ++maps;
    EXPECT_TRUE(fs::equivalent(entry.path(), releases_of(prefix) / second / objects / entry.path().filename()))
        << entry.path() << " was copied, not linked";
  }
  EXPECT_GT(maps, 0u);
  (void)first;
}

// Two installs at once, the second started a moment after the first: one waits for the other, both
// succeed, and the prefix holds one whole release.
TEST_F(Installer, TwoInstallsAtOnceLeaveOneWholeRelease) {
  for (const auto gap : {300ms}) {
    const auto prefix = top->path / ("at-once-" + std::to_string(gap.count()));
    ASSERT_EQ(install(n.package, prefix).status, 0);
    std::vector<std::thread> installs;
    std::vector<int> statuses(2, -2);
    for (int i = 0; i < 2; ++i) {
      installs.emplace_back([&, i] {
        statuses[i] = shell("sh " + quoted(n1.package) + " --prefix=" + quoted(prefix), top->path / "at-once.log");
      });
      std::this_thread::sleep_for(gap);
    }
    for (auto& t : installs) t.join();
    EXPECT_EQ(statuses, (std::vector<int>{0, 0})) << read_file(top->path / "at-once.log");
    EXPECT_EQ(whole(prefix), "N+1") << gap.count();
    EXPECT_LE(releases_in(prefix).size(), 3u);
  }
}

class InstallE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    top = fs::temp_directory_path() / ("tolvenmark-install-e2e-" + std::to_string(::getpid()));
    fs::remove_all(top);
    home = top / "home";
    // The prefix's name holds what a desktop entry must quote and what a shell script must not run.
    prefix = top / "安装 & 目录";
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(top / "packages");
    log = top / "steps.log";

    // The trainer page loads the first shipped map as soon as it has loaded and reports the outcome:
    // the progress words it saw, the length it received, or the failure.
    site.Get("/trainer/", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(trainer_page(), "text/html; charset=utf-8");
    });
    // The page's visit counts, from the clients of this installation only.
    site.Get("/visits", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_content("", "text/plain");
      const auto client = test::parent_of_connection(request.remote_port);
      const auto clients = processes_in(prefix / "lib" / "tolvenmark" / "releases");
      if (!client || std::ranges::find(clients, *client) == clients.end()) return;
      std::lock_guard lock(reports_mutex);
      visits.push_back(test::Visits::of(request));
    });
    site.Get("/api/map-region", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"region":"US"})", "application/json");
    });
    site.Get("/report", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(reports_mutex);
      reports.push_back(request.get_param_value("words") + "|" + request.get_param_value("length") + "|" +
                        request.get_param_value("error"));
      response.set_content("", "text/plain");
    });
    ASSERT_TRUE(site.bind_to_port("127.0.0.1", port_of(config::kBuildConfig.site_origin)));
    site_thread = std::thread([this] { site.listen_after_bind(); });

    auto certificate = test::make_test_certificate();
    ASSERT_TRUE(certificate) << certificate.error();
    std::ofstream(top / "ca.pem") << certificate->ca_pem;
    std::ofstream(top / "server.pem") << certificate->server_cert_pem;
    std::ofstream(top / "server-key.pem") << certificate->server_key_pem;
    release = std::make_unique<httplib::SSLServer>((top / "server.pem").c_str(), (top / "server-key.pem").c_str());
    release->Get(std::string(kFeedPath), [this](const httplib::Request&, httplib::Response& response) {
      ++feed_requests;
      response.set_content(feed, "application/json");
    });
    // The first package download gets a tampered copy (unless `signed_only`), every later one the
    // signed package.
    release->Get(std::string(kReleases) + "0.0.4/package.sh",
                 [this](const httplib::Request&, httplib::Response& response) {
                   const bool first = package_requests.fetch_add(1) == 0;
                   response.set_content(first && !signed_only ? tampered : package, "application/octet-stream");
                 });
    ASSERT_TRUE(release->is_valid()) << "the release host's TLS set-up failed";
    ASSERT_TRUE(release->bind_to_port("127.0.0.1", port_of(config::kBuildConfig.release_origin)));
    release_thread = std::thread([this] { release->listen_after_bind(); });
  }

  void TearDown() override {
    for (pid_t pid : processes_in(prefix / "lib" / "tolvenmark" / "releases")) ::kill(pid, SIGKILL);
    site.stop();
    if (release) release->stop();
    if (site_thread.joinable()) site_thread.join();
    if (release_thread.joinable()) release_thread.join();
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "--- steps ---\n%s\n--- client ---\n%s\n", read_file(log).c_str(),
                   read_file(top / "client.log").c_str());
    }
    std::system(("chattr -R -i " + quoted(top) + " >/dev/null 2>&1").c_str());
    std::error_code ignored;
    fs::remove_all(top, ignored);
  }

  std::string trainer_page() const {
    const auto manifest = read_file(resources() / "map-assets" / "manifest.json");
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>trainer</title></head><body>"
           "<div id=\"app\"></div>"
           "<script>window.addEventListener('load', function () {"
           "  var asset = (" + manifest + ").entries[0];"
           "  var words = [];"
           "  window.__TOLVENMARK_MAP_ASSETS__.load(asset, new AbortController().signal, function (received, word) {"
           "    if (words[words.length - 1] !== word) words.push(word);"
           "  }).then(function (bytes) {"
           "    fetch('/report?words=' + encodeURIComponent(words.join(' ')) + '&length=' + bytes.byteLength);"
           "  }, function (failure) {"
           "    fetch('/report?error=' + encodeURIComponent(String(failure && failure.message || failure)));"
           "  });"
           "});</script>" + std::string(test::kCountingScript) + "</body></html>";
  }
  std::vector<test::Visits> page_visits() {
    std::lock_guard lock(reports_mutex);
    return visits;
  }
  std::vector<std::string> page_reports() {
    std::lock_guard lock(reports_mutex);
    return reports;
  }

  std::vector<runtime_log::Event> log_events() const {
    return runtime_log::read_runtime_log(
        read_file(home / "data" / "com.tolvenmark.desktop" / "logs" / "startup.jsonl"));
  }
  // Whether a client of `version` has started since `since` (Unix milliseconds) and got as far as
  // `event` in this start's log.
  bool reached(std::string_view version, std::uint64_t since, std::string_view event = "startup") const {
    bool started = false;
    for (const auto& e : log_events()) {
      if (e.event == "startup") {
        started = e.at_unix_ms >= since &&
                  e.details.find("\"version\":\"" + std::string(version) + "\"") != std::string::npos;
      }
      if (started && e.event == event) return true;
    }
    return false;
  }
  // The resources of the release the installation runs.
  fs::path resources() const { return prefix / "lib" / "tolvenmark" / "current" / "share" / "tolvenmark"; }
  std::vector<std::string> releases() const { return entries_starting(prefix / "lib" / "tolvenmark" / "releases", ""); }
  std::string client_output() const { return read_file(top / "client.log"); }
  bool output_has(std::string_view text) const { return client_output().find(text) != std::string::npos; }

  // Gives a command of the update submenu (the last menu of the bar) by keyboard: F10 opens the
  // menu bar, Left wraps round to the last menu, each Down moves to the next command it allows.
  bool update_menu_command(int downs) const {
    std::string keys = "F10 Left";
    for (int i = 0; i < downs; ++i) keys += " Down";
    keys += " Return";
    return shell(
               "timeout 20 xdotool search --sync --onlyvisible --limit 1 --name '^Tolvenmark$' windowfocus --sync "
               "sleep 0.3 key --delay 300 " +
                   keys,
               log) == 0;
  }
  bool answer_dialog(std::string_view title, std::string_view key = "Return") const {
    return shell("timeout 8 xdotool search --sync --onlyvisible --limit 1 --name '" + std::string(title) +
                     "' windowfocus --sync sleep 0.3 key " + std::string(key),
                 log) == 0;
  }
  // 安装更新并重启 is offered once the package is verified: until then the command finds nothing
  // to choose and the menu is closed again.
  bool install_from_menu() const {
    for (int attempt = 0; attempt < 12; ++attempt) {
      if (!update_menu_command(1)) return false;
      if (answer_dialog("安装 Tolvenmark 更新")) return true;
      shell("xdotool key Escape Escape", log);
    }
    return false;
  }
  // The window of the client `pid` is on the screen.
  bool shows_window(pid_t pid) const {
    return shell(
               "timeout 30 xdotool search --sync --onlyvisible --pid " + std::to_string(pid) + " --name '^Tolvenmark$'",
               log) == 0;
  }
  std::vector<std::string> installers_left() const {
    return entries_starting(home / "cache" / "com.tolvenmark.desktop" / "updates", "tolvenmark-update-");
  }
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  // The one client running from the prefix.
  // The one client running from the installation. A child the client has forked and not yet turned
  // into another program (the engine's helpers before their exec, GLib's dconf worker trying to start
  // a session bus) shows the client's own executable for a moment: it is the client's, not a second
  // client.
  std::optional<pid_t> running_client() const {
    auto found = processes_in(prefix / "lib" / "tolvenmark" / "releases");
    std::erase_if(found, [&](pid_t pid) { return std::ranges::find(found, parent_of(pid)) != found.end(); });
    if (found.size() != 1) return std::nullopt;
    return found.front();
  }

  // Version N+1: N's installed tree with the relinked 0.0.4 client, resources of its own and
  // without the metadata file N ships, packaged and signed; the release host's feed offers it.
  struct NextRelease {
    fs::path package;           // none when it could not be made (the log says why)
    std::string client_digest;  // of its client as installed
  };
  NextRelease offer_next_release() {
    const std::string arch(build_architecture());
    const fs::path build(TOLVENMARK_BUILD_DIR);
    const auto stage = top / "stage";
    // Stripped, as the package of N is.
    if (shell(std::string(TOLVENMARK_CMAKE) + " --install " + quoted(build) + " --strip --prefix " + quoted(stage),
              log) != 0 ||
        shell("strip -o " + quoted(stage / "bin" / "tolvenmark") + " " + quoted(TOLVENMARK_NEXT_BINARY), log) != 0) {
      return {};
    }
    NextRelease next{.package = {}, .client_digest = crypto::sha256_hex(read_file(stage / "bin" / "tolvenmark"))};
    std::ofstream(stage / "share" / "tolvenmark" / "release-0.0.4.txt") << "0.0.4";
    if (!fs::remove(stage / std::string(kMetainfo)) ||
        shell(std::string(TOLVENMARK_CPACK) + " --config " + quoted(build / "CPackConfig.cmake") +
                  " -D CPACK_PACKAGE_VERSION=0.0.4 -D CPACK_PACKAGE_FILE_NAME=tolvenmark-0.0.4-linux-" + arch +
                  " -D CPACK_INSTALL_CMAKE_PROJECTS= -D 'CPACK_INSTALLED_DIRECTORIES=" + stage.string() + ";/'" +
                  " -B " + quoted(top / "packages" / "n1"),
              log) != 0) {
      return {};
    }
    const auto package_n1 = only_file(top / "packages" / "n1", ".sh");
    if (package_n1.empty() || shell("minisign -S -s " + quoted(TOLVENMARK_TEST_KEY) + " -m " + quoted(package_n1) +
                                        " -x " + quoted(top / "package.minisig"),
                                    log) != 0) {
      return {};
    }
    package = read_file(package_n1);
    tampered = package;
    tampered[tampered.size() - 100] ^= 0x01;
    const std::string url =
        std::string(config::kBuildConfig.release_origin) + std::string(kReleases) + "0.0.4/package.sh";
    // As a JSON string: the signature file's lines end in line feeds, and its trusted comment holds a tab.
    std::string escaped;
    for (char c : read_file(top / "package.minisig")) {
      if (c == '\n') escaped += "\\n";
      else if (c == '\t') escaped += "\\t";
      else if (c == '"' || c == '\\') escaped += std::string("\\") + c;
      else escaped += c;
    }
    feed = R"({"version":"0.0.4","notes":"next","platforms":)"
           R"({"windows-x86_64-nsis":{"url":"https://elsewhere.invalid/setup.exe","signature":"x"},)"
           "\"linux-" + arch + "-stgz\":{\"url\":\"" + url + "\",\"signature\":\"" + escaped + "\"}}}";
    next.package = package_n1;
    return next;
  }

  fs::path top, home, prefix, log;
  httplib::Server site;
  std::unique_ptr<httplib::SSLServer> release;
  std::thread site_thread, release_thread;
  std::string feed, package, tampered;
  std::atomic<int> package_requests{0};
  std::atomic<bool> signed_only{false};
  std::atomic<int> feed_requests{0};
  std::mutex reports_mutex;
  std::vector<std::string> reports;
  std::vector<test::Visits> visits;
};

TEST(BuiltClient, ItsResourceDirectoryHoldsTheShippedMapsManifest) {
  const fs::path resources =
      (fs::path(TOLVENMARK_BINARY).parent_path() / tolvenmark::fs::resource_dir_from_executable()).lexically_normal();
  const auto manifest = read_file(resources / "map-assets" / "manifest.json");
  EXPECT_NE(manifest.find("\"schemaVersion\":1"), std::string::npos) << resources;
  EXPECT_NE(manifest.find(std::string(config::kBuildConfig.asset_origin)), std::string::npos);
}

// The uninstaller, from the launcher's folder and from the package: while a client of the
// installation runs it refuses and changes nothing; then it removes the installation and the links
// it placed, and nothing else of the prefix; the user's data stays, unless --purge removes it too.
TEST_F(InstallE2e, TheUninstallerRemovesTheInstallationOnceNoClientRuns) {
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "applications");
  std::ofstream(prefix / "bin" / "other-tool") << "the user's";
  std::ofstream(prefix / "share" / "applications" / "other.desktop") << "[Desktop Entry]\nType=Application\n";
  // What the prefix holds but the desktop's own caches, which it keeps for every entry.
  const auto held = [&] {
    auto tree = tree_of(prefix);
    std::erase_if(tree, [](const auto& entry) {
      return entry.first.ends_with("mimeinfo.cache") || entry.first.ends_with("icon-theme.cache");
    });
    return tree;
  };
  const auto users_own = held();
  const auto package_file = package_n(top / "packages" / "n", log);
  ASSERT_FALSE(package_file.empty());
  ASSERT_EQ(shell("sh " + quoted(package_file) + " --prefix=" + quoted(prefix), log), 0);
  const auto installed = held();
  const auto uninstaller = prefix / "bin" / "tolvenmark-uninstall";
  // As the user who runs the client, with the per-user directories the client has.
  const std::string as_the_user = "env HOME=" + quoted(home) + " XDG_DATA_HOME=" + quoted(home / "data") +
                                  " XDG_CONFIG_HOME=" + quoted(home / "config") + " XDG_CACHE_HOME=" +
                                  quoted(home / "cache") + " XDG_RUNTIME_DIR=" + quoted(home / "run") + " ";

  test::ClientProcess client({.program = prefix / "bin" / "tolvenmark", .home = home, .output = top / "client.log"});
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(eventually([&] { return reached("0.0.3", 0, "window-created"); }, 90s)) << "the client did not start";
  const auto refused = top / "refused.log";
  EXPECT_NE(shell(as_the_user + quoted(uninstaller), refused), 0);
  EXPECT_NE(read_file(refused).find("a client of this installation runs"), std::string::npos) << read_file(refused);
  EXPECT_EQ(held(), installed);
  client.stop();
  ASSERT_TRUE(eventually([&] { return processes_in(prefix / "lib" / "tolvenmark" / "releases").empty(); }, 30s));

  const std::vector<fs::path> users_data{home / "data" / "com.tolvenmark.desktop",
                                         home / "config" / "com.tolvenmark.desktop",
                                         home / "cache" / "com.tolvenmark.desktop"};
  fs::create_directories(users_data[1]);
  std::ofstream(users_data[1] / "settings") << "the user's";
  ASSERT_EQ(shell(as_the_user + quoted(uninstaller), log), 0) << read_file(log);
  EXPECT_EQ(held(), users_own) << "the uninstaller left files of the installation, or took the user's";
  for (const auto& data : users_data) EXPECT_TRUE(fs::is_directory(data)) << data << " did not stay";

  std::ofstream(home / "data" / "another-program") << "the user's";
  ASSERT_EQ(shell("sh " + quoted(package_file) + " --prefix=" + quoted(prefix), log), 0);
  ASSERT_EQ(shell(as_the_user + "sh " + quoted(package_file) + " --uninstall --purge --prefix=" + quoted(prefix), log),
            0)
      << read_file(log);
  EXPECT_EQ(held(), users_own);
  for (const auto& data : users_data) EXPECT_FALSE(fs::exists(data)) << data << " was not purged";
  EXPECT_EQ(read_file(home / "data" / "another-program"), "the user's");
}

TEST_F(InstallE2e, VersionNUpdatesItsOwnInstallationToNPlus1) {
  const auto started = std::chrono::steady_clock::now();
  const auto step = [&](const char* what) {
    std::fprintf(
        stderr, "%s after %lld s\n", what,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
  };

  // Version N from its package, as a user installs it.
  const auto package_file_n = package_n(top / "packages" / "n", log);
  ASSERT_FALSE(package_file_n.empty());
  ASSERT_EQ(shell("sh " + quoted(package_file_n) + " --prefix=" + quoted(prefix), log), 0);
  const auto client = prefix / "bin" / "tolvenmark";
  ASSERT_TRUE(fs::exists(client));
  ASSERT_TRUE(fs::exists(resources() / "map-assets" / "manifest.json"));
  ASSERT_TRUE(fs::exists(prefix / "share" / "icons" / "hicolor" / "512x512" / "apps" / "com.tolvenmark.desktop.png"));
  ASSERT_TRUE(fs::exists(prefix / std::string(kMetainfo)));
  EXPECT_EQ(launched_program(prefix / std::string(kDesktopEntry)), client.string())
      << read_file(prefix / std::string(kDesktopEntry));
  // What every refused or undone install must leave as it is.
  const auto installation_n = tree_of(prefix);

  // Version N+1, packaged and signed, which the release host offers.
  const auto next = offer_next_release();
  ASSERT_FALSE(next.package.empty()) << read_file(log);
  const auto& next_client = next.client_digest;

  // The installers N starts inherit its environment: this file stops one at a step ("synced TERM").
  const auto stop = top / "stop-installer";
  step("packages ready");

  // The installed client N finds the release at start. Its per-user store cannot take preserved
  // copies yet (a file stands where their directory goes), so the trainer page's load of a shipped
  // map can only be answered from the installation's own maps.
  const auto preserved = home / "data" / "com.tolvenmark.desktop" / "map-assets-v1" / "installed";
  fs::create_directories(preserved.parent_path());
  std::ofstream(preserved) << "not a directory";
  const std::vector<std::string> arguments{"--from-test", "two words"};
  // The test build trusts the release host's certificate through its test CA.
  test::ClientProcess n({.program = client,
                         .home = home,
                         .arguments = arguments,
                         .environment = {"TOLVENMARK_TEST_CA_FILE=" + (top / "ca.pem").string(),
                                         "TOLVENMARK_INSTALLER_STOP=" + stop.string()},
                         .output = top / "client.log"});
  ASSERT_TRUE(n.started());
  ASSERT_TRUE(eventually([&] { return reached("0.0.3", 0); }, 60s)) << "N did not start";
  const auto pid_n = running_client();
  ASSERT_TRUE(pid_n);
  // The installed client found its web-process extension in the installation (it says so when not).
  EXPECT_FALSE(output_has("web process:")) << client_output();
  ASSERT_TRUE(eventually([&] { return !page_reports().empty(); }, 90s)) << "the trainer page reported no load";
  // The page sees every local answer as "checking local"; with no download cache, no preserved copy
  // and no asset host listening, only the installation's shipped copy could have answered.
  EXPECT_EQ(page_reports().front(), "checking local|6428056|") << "the shipped map was not found in the installation";
  EXPECT_FALSE(fs::exists(preserved.parent_path() / "objects")) << "the map was downloaded";
  // The copy runs in the background: its failure may come after the page's load.
  EXPECT_TRUE(eventually([&] { return output_has("随包地图尚未保存到独立目录："); }, 60s));
  fs::remove(preserved);
  step("N started and loaded a shipped map");

  // A tampered package is refused for its signature; no install is offered and nothing of it is
  // left, in the installation or in the cache.
  ASSERT_TRUE(eventually([&] { return feed_requests.load() >= 1; }, 60s)) << "N did not check for updates";
  std::this_thread::sleep_for(3s);  // the silent check's answer has reached the menu
  ASSERT_TRUE(update_menu_command(2));  // 检查更新, 下载更新
  ASSERT_TRUE(eventually([&] { return output_has("壳更新下载或验签失败："); }, 60s)) << "the tampered package was not refused";
  EXPECT_TRUE(output_has("壳更新下载或验签失败：the package signature does not verify")) << client_output();
  EXPECT_EQ(package_requests.load(), 1);
  EXPECT_EQ(tree_of(prefix), installation_n);
  EXPECT_TRUE(installers_left().empty());
  step("the tampered package refused");

  // No install is offered: the menu allows 检查更新 and 下载更新 again (with only 安装更新并重启
  // allowed, the second command would wrap round to it and download nothing). The signed package
  // is downloaded, while the installation cannot be written (its bin directory immutable, which
  // stops the superuser too): the install is refused before N ends, N tells the user and keeps
  // the package.
  ASSERT_TRUE(update_menu_command(2));
  ASSERT_TRUE(eventually([&] { return package_requests.load() >= 2; }, 30s)) << "下载更新 was not offered again";
  // Where file attributes cannot be set (a container without the capability), a file stands where
  // the icon's directory belongs instead, which the installer cannot write into either.
  const auto icons = prefix / "share" / "icons" / "hicolor" / "512x512" / "apps";
  const bool immutable = shell("chattr +i " + quoted(prefix / "bin"), log) == 0;
  if (!immutable) {
    fs::rename(icons, top / "icons-aside");
    std::ofstream(icons) << "not a directory";
  }
  ASSERT_TRUE(install_from_menu()) << "安装更新并重启 was never offered";
  ASSERT_TRUE(eventually([&] { return output_has("壳更新安装失败："); }, 60s)) << "the unwritable installation was not refused";
  EXPECT_TRUE(output_has("壳更新安装失败：version 0.0.4: the installation cannot be replaced: ")) << client_output();
  ASSERT_TRUE(answer_dialog(kNoticeTitle)) << "no notice of the failed install";
  EXPECT_FALSE(n.wait_exit(1s)) << "N ended although its installation could not be replaced";
  if (immutable) {
    ASSERT_EQ(shell("chattr -i " + quoted(prefix / "bin"), log), 0);
  } else {
    fs::remove(icons);
    fs::rename(top / "icons-aside", icons);
  }
  EXPECT_EQ(tree_of(prefix), installation_n);
  EXPECT_TRUE(installers_left().empty());
  step("the read-only installation refused");

  // Installed later from the menu, without a new download; the installer is interrupted (TERM) once
  // it has unpacked N+1, before the switch: the installation is N's as it was, and N starts again
  // with its arguments, tells the user and offers the package it kept.
  std::ofstream(stop) << "synced TERM\n";
  const auto before_interrupted = now_ms();
  ASSERT_TRUE(install_from_menu()) << "the kept package was not offered for installing again";
  EXPECT_EQ(n.wait_exit(60s), 0);
  EXPECT_EQ(package_requests.load(), 2);
  ASSERT_TRUE(eventually([&] { return reached("0.0.3", before_interrupted, "window-created"); }, 90s))
      << "N was not started again after the interrupted install";
  EXPECT_FALSE(fs::exists(stop)) << "the installer never came to the switch";
  const auto pid_n_again = running_client();
  ASSERT_TRUE(pid_n_again);
  EXPECT_NE(*pid_n_again, *pid_n);
  EXPECT_EQ(arguments_of(*pid_n_again), arguments);
  ASSERT_TRUE(answer_dialog(kNoticeTitle)) << "N did not tell the user that the install failed";
  EXPECT_TRUE(output_has("壳更新安装失败：the installer was interrupted")) << client_output();
  EXPECT_EQ(tree_of(prefix), installation_n);
  step("the interrupted install left N");

  // Installed again from the menu, with the package kept across the restart; the installer is
  // killed (SIGKILL, which it cannot catch) at the same point: nothing starts a client, and the
  // installation is N's with an unnamed release beside it.
  std::ofstream(stop) << "synced KILL\n";
  ASSERT_TRUE(install_from_menu()) << "the package kept across the restart was not offered";
  ASSERT_TRUE(eventually([&] { return !fs::exists(stop); }, 60s)) << "the installer never came to the switch";
  ASSERT_TRUE(eventually([&] { return processes_naming("tolvenmark-update-").empty(); }, 30s))
      << "the installer still runs";
  ASSERT_TRUE(eventually([&] { return !running_client(); }, 30s)) << "N did not end";
  EXPECT_EQ(package_requests.load(), 2) << "the kept package was downloaded again";
  EXPECT_EQ(releases().size(), 2u) << "the killed installer left no release of its own";

  // Two clients start together: the user's, and one of a second session that shares the
  // installation but not the single-instance guard. Each starts N and clears up what the killed
  // installer left, one at a time; the user's tells of the failed install and offers the package.
  const std::vector<std::string> user_arguments{"--from-the-menu"};
  const auto before_killed = now_ms();
  const auto other_home = top / "other-home";
  fs::create_directories(other_home / "run");
  fs::permissions(other_home / "run", fs::perms::owner_all);
  test::ClientProcess started_by_user({.program = client,
                                       .home = home,
                                       .arguments = user_arguments,
                                       .environment = {"TOLVENMARK_TEST_CA_FILE=" + (top / "ca.pem").string(),
                                                       "TOLVENMARK_INSTALLER_STOP=" + stop.string()},
                                       .output = top / "client.log"});
  test::ClientProcess other_session({.program = client, .home = other_home, .output = top / "other-client.log"});
  ASSERT_TRUE(started_by_user.started() && other_session.started());
  ASSERT_TRUE(eventually([&] { return reached("0.0.3", before_killed, "window-created"); }, 90s)) << "N did not start";
  const auto other_log = [&] {
    return runtime_log::read_runtime_log(
        read_file(other_home / "data" / "com.tolvenmark.desktop" / "logs" / "startup.jsonl"));
  };
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : other_log()) if (e.event == "window-created") return true;
    return false;
  }, 90s)) << "the second session's client did not start\n" << read_file(top / "other-client.log");
  other_session.stop();
  EXPECT_EQ(releases().size(), 1u) << "what the killed installer left was not cleared";
  EXPECT_EQ(tree_of(prefix), installation_n);
  const auto pid_n_restored = running_client();
  ASSERT_TRUE(pid_n_restored);
  EXPECT_EQ(arguments_of(*pid_n_restored), user_arguments);
  ASSERT_TRUE(answer_dialog(kNoticeTitle)) << "N did not tell the user that the install failed";
  step("the killed install left N, cleared by two clients at once");

  // Installed from the menu with the package kept since the killed install, without a download:
  // N ends, N+1 starts from the same prefix with the user's arguments and reaches its window and
  // its page.
  const auto reports_before = page_reports().size();
  // What the site stored by now, in every start of N (the second session's client counts apart).
  test::Visits stored;
  for (const auto& v : page_visits()) stored = {std::max(stored.storage, v.storage), std::max(stored.cookie, v.cookie),
                                                std::max(stored.indexeddb, v.indexeddb)};
  ASSERT_GE(stored.storage, 2) << "N's starts did not count their visits";
  const auto visits_before = page_visits().size();
  const auto before_update = now_ms();
  ASSERT_TRUE(install_from_menu()) << "安装更新并重启 was not offered after the new download";
  step("the install confirmed");
  ASSERT_TRUE(eventually([&] { return reached("0.0.4", before_update, "window-created"); }, 90s))
      << "N+1 did not start from the prefix";
  const auto pid_n1 = running_client();
  ASSERT_TRUE(pid_n1) << "N did not end, or more than one client runs";
  EXPECT_EQ(arguments_of(*pid_n1), user_arguments);
  EXPECT_TRUE(shows_window(*pid_n1));
  ASSERT_TRUE(eventually([&] { return page_reports().size() > reports_before; }, 90s))
      << "N+1's trainer page reported no load";
  EXPECT_EQ(page_reports().back(), "checking local|6428056|");
  // The update kept everything the site stored: N+1's page counts on from N's.
  ASSERT_TRUE(eventually([&] { return page_visits().size() > visits_before; }, 60s)) << "N+1's page counted nothing";
  EXPECT_EQ(page_visits()[visits_before], (test::Visits{stored.storage + 1, stored.cookie + 1, stored.indexeddb + 1}))
      << "the update lost what the site stored";
  step("N+1 started");
  // Before it handed over to the installer, N preserved its shipped maps into the per-user store.
  EXPECT_TRUE(fs::is_directory(preserved) && !fs::is_empty(preserved));
  EXPECT_EQ(package_requests.load(), 2) << "the kept package was downloaded again";
  EXPECT_EQ(crypto::sha256_hex(read_file(client)), next_client);
  EXPECT_EQ(read_file(resources() / "release-0.0.4.txt"), "0.0.4");
  EXPECT_FALSE(fs::exists(prefix / std::string(kMetainfo))) << "a file N+1 does not ship was left";
  EXPECT_TRUE(fs::exists(resources() / "map-assets" / "manifest.json"));
  EXPECT_EQ(launched_program(prefix / std::string(kDesktopEntry)), client.string());
  // N's release went once N+1 had started; nothing of the installer is left in the cache.
  EXPECT_EQ(releases().size(), 1u);
  EXPECT_TRUE(installers_left().empty());
}

// --- The update from the menu in prefixes of every make ---------------------------------------------
// N installed from its package updates itself from the menu to N+1 in a prefix that is not plain: one
// whose lib, lib/tolvenmark or releases is the user's own link to the user's own directory on another
// disk (a directory beside the prefix that holds a file of the user's too); one on a disk with room
// for what the install writes (the maps the releases share are linked, not written again) but not for
// the package's whole unpacked size; one whose per-user cache, where the installer is written, is
// mounted noexec. In a linked prefix, N+1 installed by hand (twice) while N runs leaves N's release
// and every file N has mapped. After the update the prefix holds a release of its own making, N+1
// whole, which the launcher, the desktop entry and the icon inside the prefix lead to and which
// reaches its window; nothing outside the installation changed.
struct PrefixCase {
  const char* name;
  const char* link;         // below the prefix, made before N installs; nullptr for none
  const char* link_target;  // below the other disk
  bool tight_disk;
  bool noexec_cache;
  // Whether N+1's start clears the release it replaced: the clean-up never follows a linked releases
  // directory, whoever made the link, and leaves that release to the next install.
  bool start_clears_replaced = true;
};
void PrintTo(const PrefixCase& c, std::ostream* out) { *out << c.name; }

class InstallE2eIn : public InstallE2e, public ::testing::WithParamInterface<PrefixCase> {
 protected:
  // The files below `directory` that the process `pid` maps, each as the kernel names it (a
  // removed file ends in " (deleted)").
  static std::vector<std::string> mapped_files(pid_t pid, const fs::path& directory) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> files;
    const auto below = directory.string() + "/";
    // The path is the line's last field, the only one that holds a slash, and may hold spaces.
    for (std::string line; std::getline(in, line);) {
      const auto slash = line.find('/');
      if (slash == std::string::npos || !line.substr(slash).starts_with(below)) continue;
      if (std::ranges::find(files, line.substr(slash)) == files.end()) files.push_back(line.substr(slash));
    }
    return files;
  }

  // A tmpfs mounted at `at` until the guard ends; the clients that run from it end first (once it is
  // unmounted, nothing finds them by their path).
  struct Mount {
    explicit Mount(fs::path where) : at(std::move(where)) {}
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() {
      for (pid_t pid : processes_in(at)) ::kill(pid, SIGKILL);
      eventually([&] { return processes_in(at).empty(); }, 30s);
      std::system(("umount -l " + quoted(at)).c_str());
    }
    fs::path at;
  };
  // False where no file system can be mounted (not root).
  bool mount_tmpfs(std::optional<Mount>& guard, const fs::path& at, const std::string& options) {
    fs::create_directories(at);
    if (shell("mount -t tmpfs -o " + options + " tmpfs " + quoted(at), log) != 0) return false;
    guard.emplace(at);
    return true;
  }
};

TEST_P(InstallE2eIn, APrefixOfItsMakeUpdatesFromTheMenu) {
  const auto& c = GetParam();
  signed_only = true;
  const auto disk = top / "disk";
  fs::create_directories(disk);
  std::ofstream(disk / "notes") << "the user's";
  std::optional<Mount> small_disk, cache;
  if (c.tight_disk) {
    if (!mount_tmpfs(small_disk, top / "small", "size=512m")) GTEST_SKIP() << "no tmpfs can be mounted here";
    prefix = top / "small" / "prefix";
  }
  if (c.noexec_cache && !mount_tmpfs(cache, home / "cache", "noexec,mode=0700")) {
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  if (c.link != nullptr) {
    fs::create_directories(disk / c.link_target);
    fs::create_directories((prefix / c.link).parent_path());
    fs::create_directory_symlink(disk / c.link_target, prefix / c.link);
  }
  // What lies outside the installation: the other disk but the directory the link leads to.
  const auto outside = [&] {
    auto tree = tree_of(disk);
    if (c.link != nullptr) {
      std::erase_if(tree, [&](const auto& entry) {
        return entry.first == c.link_target || entry.first.starts_with(std::string(c.link_target) + "/");
      });
    }
    return tree;
  };
  const auto outside_before = outside();

  const auto package_file_n = package_n(top / "packages" / "n", log);
  ASSERT_FALSE(package_file_n.empty()) << read_file(log);
  ASSERT_EQ(shell("sh " + quoted(package_file_n) + " --prefix=" + quoted(prefix), log), 0) << read_file(log);
  const auto next = offer_next_release();
  ASSERT_FALSE(next.package.empty()) << read_file(log);
  const auto releases_dir = fs::canonical(prefix / "lib" / "tolvenmark" / "releases");

  if (c.tight_disk) {
    // Free space for N+1's whole unpacked size (its archive's length) but 3 MB, of which its maps
    // alone are 6 MB.
    const auto length_file = top / "unpacked-length";
    ASSERT_EQ(shell(archive_command(next.package) + " | gunzip | wc -c", length_file), 0);
    const auto unpacked = std::stoull(read_file(length_file));
    struct statvfs info {};
    ASSERT_EQ(::statvfs(prefix.c_str(), &info), 0);
    const auto free_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    const std::uint64_t leave = unpacked - (std::uint64_t{3} << 20);
    ASSERT_GT(free_bytes, leave);
    ASSERT_EQ(shell("fallocate -l " + std::to_string(free_bytes - leave) + " " + quoted(top / "small" / "filler"), log),
              0);
  }

  test::ClientProcess n({.program = prefix / "bin" / "tolvenmark",
                         .home = home,
                         .environment = {"TOLVENMARK_TEST_CA_FILE=" + (top / "ca.pem").string()},
                         .output = top / "client.log"});
  ASSERT_TRUE(n.started());
  ASSERT_TRUE(eventually([&] { return reached("0.0.3", 0, "window-created"); }, 90s)) << "N did not start";
  const auto release_n = fs::canonical(prefix / "lib" / "tolvenmark" / "current");

  if (c.link != nullptr) {
    // Twice: an install clears the releases that no link names and no client runs from as it starts.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(shell("sh " + quoted(next.package) + " --prefix=" + quoted(prefix), log), 0) << read_file(log);
    }
    EXPECT_TRUE(fs::is_directory(release_n)) << "N's release went while N runs";
    const auto mapped = mapped_files(n.pid(), release_n);
    EXPECT_TRUE(std::ranges::find(mapped, (release_n / "bin" / "tolvenmark").string()) != mapped.end())
        << "N maps no client of its release";
    for (const auto& file : mapped) EXPECT_TRUE(fs::is_regular_file(file)) << file << " went while N runs";
  }
  // What the installs by hand left named, which the update must replace.
  const auto named_before_update = fs::canonical(prefix / "lib" / "tolvenmark" / "current");

  ASSERT_TRUE(eventually([&] { return feed_requests.load() >= 1; }, 60s)) << "N did not check for updates";
  // 下载更新 is allowed once the check has found N+1; before, the same keys give 检查更新 again.
  for (int attempt = 0; attempt < 10 && package_requests.load() == 0; ++attempt) {
    ASSERT_TRUE(update_menu_command(2));
    eventually([&] { return package_requests.load() >= 1; }, 10s);
  }
  ASSERT_GE(package_requests.load(), 1) << "下载更新 was never offered";
  const auto before_update = now_ms();
  ASSERT_TRUE(install_from_menu()) << "安装更新并重启 was never offered";
  ASSERT_TRUE(eventually([&] { return reached("0.0.4", before_update, "window-created") || output_has("壳更新安装失败"); },
                         120s))
      << "N+1 did not start";
  EXPECT_FALSE(output_has("壳更新安装失败")) << client_output();
  const auto pid_n1 = running_client();
  ASSERT_TRUE(pid_n1) << "N did not end, or more than one client runs";
  EXPECT_TRUE(shows_window(*pid_n1));

  const auto launcher = prefix / "bin" / "tolvenmark";
  std::error_code error;
  const auto program = fs::canonical(launcher, error);
  EXPECT_EQ(program.parent_path().parent_path().parent_path(), releases_dir) << program;
  EXPECT_NE(program.parent_path().parent_path(), named_before_update) << "the update installed nothing here";
  EXPECT_EQ(crypto::sha256_hex(read_file(launcher)), next.client_digest);
  EXPECT_EQ(read_file(resources() / "release-0.0.4.txt"), "0.0.4");
  EXPECT_TRUE(fs::is_regular_file(resources() / "map-assets" / "manifest.json"));
  EXPECT_FALSE(fs::exists(prefix / std::string(kMetainfo))) << "a file N+1 does not ship was left";
  EXPECT_EQ(launched_program(prefix / std::string(kDesktopEntry)), launcher.string());
  EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "icons" / "hicolor" / "512x512" / "apps" /
                                  "com.tolvenmark.desktop.png"));
  EXPECT_EQ(outside(), outside_before) << "the update changed something outside the installation";
  // N's release went as the installer started, once N had ended; the release N+1 replaced goes once
  // N+1 has started.
  EXPECT_FALSE(fs::exists(release_n));
  if (c.start_clears_replaced) {
    EXPECT_TRUE(eventually([&] { return releases().size() == 1; }, 30s)) << releases().size() << " releases";
  } else {
    EXPECT_EQ(releases().size(), 2u);
  }
  EXPECT_TRUE(eventually([&] { return installers_left().empty(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(
    InstallE2e, InstallE2eIn,
    ::testing::Values(PrefixCase{"LinkedLib", "lib", "lib", false, false},
                      PrefixCase{"LinkedInstallationDirectory", "lib/tolvenmark", "apps/tolvenmark", false, false},
                      PrefixCase{"LinkedReleases", "lib/tolvenmark/releases", "tolvenmark-releases", false, false,
                                 false},
                      PrefixCase{"DiskTooSmallForTheUnpackedSize", nullptr, "", true, false},
                      PrefixCase{"NoexecCache", nullptr, "", false, true}),
    [](const ::testing::TestParamInfo<PrefixCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tolvenmark::e2e
