// The client as a user installs it, and its self-update end to end: the package of version N is
// installed into a temporary prefix; the installed client checks a loopback release host that
// offers N+1, refuses a tampered package without touching its installation, then downloads,
// verifies and installs the signed one; N+1 starts from the same prefix and reports its version.
// The release host speaks https with a certificate of a CA made for the run.
// The menu commands are given as a user gives them, by keyboard, to the window under Xvfb.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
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

namespace tolvenmark::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFeedPath = "/brassel/tolvenmark-desktop/stable/latest.json";
constexpr std::string_view kReleases = "/brassel/tolvenmark-desktop/releases/";

int port_of(std::string_view origin) { return std::stoi(std::string(origin.substr(origin.rfind(':') + 1))); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string content(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  return content;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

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

// The processes whose program is `program` (the client that the installer started is no child of
// this test).
std::vector<pid_t> processes_of(const fs::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const auto exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe == program) found.push_back(std::stoi(name));
  }
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

class InstallE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    top = fs::temp_directory_path() / ("tolvenmark-install-e2e-" + std::to_string(::getpid()));
    fs::remove_all(top);
    home = top / "home";
    prefix = top / "prefix";
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    fs::create_directories(top / "packages");
    log = top / "steps.log";

    // The trainer page loads the first shipped map as soon as it has loaded and reports the outcome:
    // the progress words it saw, the length it received, or the failure.
    site.Get("/trainer/", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(trainer_page(), "text/html; charset=utf-8");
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
    // The first package download gets a tampered copy, every later one the signed package.
    release->Get(std::string(kReleases) + "0.0.4/package.sh", [this](const httplib::Request&, httplib::Response& response) {
      const bool first = package_requests.fetch_add(1) == 0;
      response.set_content(first ? tampered : package, "application/octet-stream");
    });
    ASSERT_TRUE(release->is_valid()) << "the release host's TLS set-up failed";
    ASSERT_TRUE(release->bind_to_port("127.0.0.1", port_of(config::kBuildConfig.release_origin)));
    release_thread = std::thread([this] { release->listen_after_bind(); });
  }

  void TearDown() override {
    for (pid_t pid : processes_of(prefix / "bin" / "tolvenmark")) ::kill(pid, SIGKILL);
    site.stop();
    if (release) release->stop();
    if (site_thread.joinable()) site_thread.join();
    if (release_thread.joinable()) release_thread.join();
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "--- steps ---\n%s\n--- client ---\n%s\n", read_file(log).c_str(),
                   read_file(top / "client.log").c_str());
    }
    fs::remove_all(top);
  }

  std::string trainer_page() const {
    const auto manifest = read_file(prefix / "share" / "tolvenmark" / "map-assets" / "manifest.json");
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>trainer</title></head><body><div id=\"app\"></div>"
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
           "});</script></body></html>";
  }
  std::vector<std::string> page_reports() {
    std::lock_guard lock(reports_mutex);
    return reports;
  }

  std::vector<support::Event> log_events() const {
    return support::read_runtime_log(read_file(home / "data" / "com.tolvenmark.desktop" / "logs" / "startup.jsonl"));
  }
  bool started_version(std::string_view version) const {
    for (const auto& event : log_events()) {
      if (event.event == "startup" && event.details.find("\"version\":\"" + std::string(version) + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string client_output() const { return read_file(top / "client.log"); }

  // Gives a command of the update submenu (the last menu of the bar) by keyboard: F10 opens the
  // menu bar, Left wraps round to the last menu, each Down moves to the next command it allows.
  bool update_menu_command(int downs) const {
    std::string keys = "F10 Left";
    for (int i = 0; i < downs; ++i) keys += " Down";
    keys += " Return";
    return shell("xdotool search --sync --onlyvisible --limit 1 --name '^Tolvenmark$' windowfocus --sync sleep 0.3 key --delay 300 " +
                     keys,
                 log) == 0;
  }
  bool answer_dialog(std::string_view title) const {
    return shell("timeout 8 xdotool search --sync --onlyvisible --limit 1 --name '" + std::string(title) +
                     "' windowfocus --sync sleep 0.3 key Return",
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

  fs::path top, home, prefix, log;
  httplib::Server site;
  std::unique_ptr<httplib::SSLServer> release;
  std::thread site_thread, release_thread;
  std::string feed, package, tampered;
  std::atomic<int> package_requests{0};
  std::atomic<int> feed_requests{0};
  std::mutex reports_mutex;
  std::vector<std::string> reports;
};

TEST(BuiltClient, ItsResourceDirectoryHoldsTheShippedMapsManifest) {
  const fs::path resources = (fs::path(TOLVENMARK_BINARY).parent_path() / tolvenmark::fs::resource_dir_from_executable()).lexically_normal();
  const auto manifest = read_file(resources / "map-assets" / "manifest.json");
  EXPECT_NE(manifest.find("\"schemaVersion\":1"), std::string::npos) << resources;
  EXPECT_NE(manifest.find(std::string(config::kBuildConfig.asset_origin)), std::string::npos);
}

TEST_F(InstallE2e, VersionNUpdatesItsOwnInstallationToNPlus1) {
  const std::string arch(build_architecture());
  const fs::path build(TOLVENMARK_BUILD_DIR);
  const auto started = std::chrono::steady_clock::now();

  // Version N from its package, as a user installs it.
  ASSERT_EQ(shell(std::string(TOLVENMARK_CPACK) + " --config " + quoted(build / "CPackConfig.cmake") + " -B " +
                      quoted(top / "packages" / "n"),
                  log),
            0);
  const auto package_n = only_file(top / "packages" / "n", ".sh");
  ASSERT_FALSE(package_n.empty());
  ASSERT_EQ(shell("sh " + quoted(package_n) + " --prefix=" + quoted(prefix), log), 0);
  const auto client = prefix / "bin" / "tolvenmark";
  ASSERT_TRUE(fs::exists(client));
  ASSERT_TRUE(fs::exists(prefix / "share" / "tolvenmark" / "map-assets" / "manifest.json"));
  ASSERT_TRUE(fs::exists(prefix / "share" / "icons" / "hicolor" / "512x512" / "apps" / "com.tolvenmark.desktop.png"));
  ASSERT_TRUE(fs::exists(prefix / "share" / "metainfo" / "com.tolvenmark.desktop.metainfo.xml"));
  const auto entry = read_file(prefix / "share" / "applications" / "com.tolvenmark.desktop.desktop");
  EXPECT_NE(entry.find("\nExec=" + client.string() + "\n"), std::string::npos) << entry;
  const auto installed_n = crypto::sha256_hex(read_file(client));

  // Version N+1: N's installed tree with the relinked 0.0.4 client, packaged and signed.
  const auto stage = top / "stage";
  ASSERT_EQ(shell(std::string(TOLVENMARK_CMAKE) + " --install " + quoted(build) + " --strip --prefix " + quoted(stage), log), 0);
  // Stripped, as the package of N is.
  ASSERT_EQ(shell("strip -o " + quoted(stage / "bin" / "tolvenmark") + " " + quoted(TOLVENMARK_NEXT_BINARY), log), 0);
  const auto next_client = crypto::sha256_hex(read_file(stage / "bin" / "tolvenmark"));
  ASSERT_EQ(shell(std::string(TOLVENMARK_CPACK) + " --config " + quoted(build / "CPackConfig.cmake") +
                      " -D CPACK_PACKAGE_VERSION=0.0.4 -D CPACK_PACKAGE_FILE_NAME=tolvenmark-0.0.4-linux-" + arch +
                      " -D CPACK_INSTALL_CMAKE_PROJECTS= -D 'CPACK_INSTALLED_DIRECTORIES=" + stage.string() + ";/'" +
                      " -B " + quoted(top / "packages" / "n1"),
                  log),
            0);
  const auto package_n1 = only_file(top / "packages" / "n1", ".sh");
  ASSERT_FALSE(package_n1.empty());
  ASSERT_EQ(shell("minisign -S -s " + quoted(TOLVENMARK_TEST_KEY) + " -m " + quoted(package_n1) + " -x " +
                      quoted(top / "package.minisig"),
                  log),
            0);
  package = read_file(package_n1);
  tampered = package;
  tampered[tampered.size() - 100] ^= 0x01;
  const std::string url = std::string(config::kBuildConfig.release_origin) + std::string(kReleases) + "0.0.4/package.sh";
  std::string signature = read_file(top / "package.minisig");
  // As a JSON string: the signature file's lines end in line feeds, and its trusted comment holds a tab.
  std::string escaped;
  for (char c : signature) {
    if (c == '\n') escaped += "\\n";
    else if (c == '\t') escaped += "\\t";
    else if (c == '"' || c == '\\') escaped += std::string("\\") + c;
    else escaped += c;
  }
  feed = R"({"version":"0.0.4","notes":"next","platforms":{"windows-x86_64-nsis":{"url":"https://elsewhere.invalid/setup.exe","signature":"x"},)"
         "\"linux-" + arch + "-stgz\":{\"url\":\"" + url + "\",\"signature\":\"" + escaped + "\"}}}";
  const auto step = [&](const char* what) {
    std::fprintf(stderr, "%s after %lld s\n", what,
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()));
  };
  step("packages ready");

  // The installed client N finds the release at start. Its per-user store cannot take preserved
  // copies yet (a file stands where their directory goes), so the trainer page's load of a shipped
  // map can only be answered from the installation's own maps.
  const auto preserved = home / "data" / "com.tolvenmark.desktop" / "map-assets-v1" / "installed";
  fs::create_directories(preserved.parent_path());
  std::ofstream(preserved) << "not a directory";
  // The test build trusts the release host's certificate through its test CA.
  test::ClientProcess n({.program = client,
                         .home = home,
                         .environment = {"TOLVENMARK_TEST_CA_FILE=" + (top / "ca.pem").string()},
                         .output = top / "client.log"});
  ASSERT_TRUE(n.started());
  ASSERT_TRUE(eventually([&] { return started_version("0.0.3"); }, 60s)) << "N did not start";
  // The installed client found its web-process extension in the installation (it says so when not).
  EXPECT_EQ(client_output().find("web process:"), std::string::npos) << client_output();
  ASSERT_TRUE(eventually([&] { return !page_reports().empty(); }, 90s)) << "the trainer page reported no load";
  // The page sees every local answer as "checking local"; with no download cache, no preserved copy
  // and no asset host listening, only the installation's shipped copy could have answered.
  EXPECT_EQ(page_reports().front(), "checking local|6428056|") << "the shipped map was not found in the installation";
  EXPECT_FALSE(fs::exists(preserved.parent_path() / "objects")) << "the map was downloaded";
  EXPECT_NE(client_output().find("随包地图尚未保存到独立目录："), std::string::npos);
  fs::remove(preserved);
  step("N started and loaded a shipped map");

  // A tampered package is refused, and nothing of the installation changes.
  ASSERT_TRUE(eventually([&] { return feed_requests.load() >= 1; }, 60s)) << "N did not check for updates";
  std::this_thread::sleep_for(3s);  // the silent check's answer has reached the menu
  ASSERT_TRUE(update_menu_command(2));  // 检查更新, 下载更新
  ASSERT_TRUE(eventually([&] { return client_output().find("壳更新下载或验签失败：") != std::string::npos; }, 60s))
      << "the tampered package was not refused";
  EXPECT_EQ(crypto::sha256_hex(read_file(client)), installed_n);
  step("the tampered package refused");

  // The signed package: downloaded, verified, installed; N ends with 0 and N+1 starts.
  ASSERT_TRUE(update_menu_command(2));
  ASSERT_TRUE(eventually([&] { return package_requests.load() >= 2; }, 30s));
  ASSERT_TRUE(install_from_menu()) << "安装更新并重启 was never offered";
  step("the install confirmed");
  EXPECT_EQ(n.wait_exit(60s), 0);
  // Before it handed over to the installer, N preserved its shipped maps into the per-user store.
  EXPECT_TRUE(fs::is_directory(preserved) && !fs::is_empty(preserved));
  ASSERT_TRUE(eventually([&] { return started_version("0.0.4"); }, 90s)) << "N+1 did not start from the prefix";
  step("N+1 started");
  EXPECT_EQ(crypto::sha256_hex(read_file(client)), next_client);
  EXPECT_FALSE(processes_of(client).empty());
  EXPECT_TRUE(fs::exists(prefix / "share" / "tolvenmark" / "map-assets" / "manifest.json"));
  // Nothing of the installer is left beside the installation.
  for (const auto& item : fs::directory_iterator(prefix)) EXPECT_FALSE(item.path().filename().string().starts_with("."));
}

}  // namespace
}  // namespace tolvenmark::e2e
