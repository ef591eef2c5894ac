// Shared by the desktop comparisons (start-up, memory): a loopback trainer site that learns when
// its page is ready, the release host's update feed over loopback https, a client home with the
// release's shipped maps preserved, per-side home directories, starting a program under the
// current display and ending it with every process it started, dropping a run's files from the
// page cache, and the proportional memory of a process tree.
//
// Run them under Xvfb (bench/support/xvfb_run.sh); this process becomes the child subreaper, so
// the engine's processes of an ended run are reaped here and never outlive their run.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/paired_runs.h"
#include "config/build_config.h"
#include "src/context/app_config.h"
#include "tests/support/process_memory.h"
#include "tests/support/process_spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate.h"

namespace tolvenmark::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The port of an origin "http://127.0.0.1:PORT" (or "https://…" when asked); nothing for any
// other origin.
inline std::optional<int> loopback_port(std::string_view origin, std::string_view scheme = "http") {
  const std::string prefix = std::string(scheme) + "://127.0.0.1:";
  if (!origin.starts_with(prefix)) return std::nullopt;
  return std::atoi(std::string(origin.substr(prefix.size())).c_str());
}

// The trainer site on loopback. "/bench/ready" is what the page fetches once it is ready; the
// bytes of "/maps/..." files are served from memory.
class Site {
 public:
  explicit Site(int port) {
    // BENCH_SITE_LOG=1 lists every request the site answers and when (in ms since the run's
    // reset), to see where a run that fails stopped and where a slow one spent its time.
    if (std::getenv("BENCH_SITE_LOG")) {
      server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        const auto since = std::chrono::duration<double, std::milli>(Clock::now() - run_started()).count();
        std::fprintf(stderr, "site: %7.1f ms %s %d\n", since, req.path.c_str(), res.status);
      });
    }
    server_.Get("/bench/ready", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ready_at_ = Clock::now();
      }
      changed_.notify_all();
      res.set_content("", "text/plain");
    });
    server_.Get("/bench/failed", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        failure_ = req.has_param("why") ? req.get_param_value("why") : "the page failed";
      }
      changed_.notify_all();
      res.set_content("", "text/plain");
    });
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req.path, res); });
    if (!server_.bind_to_port("127.0.0.1", port))
      give_up("the bench site cannot listen on port " + std::to_string(port));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Site() {
    server_.stop();
    thread_.join();
  }

  void text(std::string path, std::string body, std::string type) {
    std::lock_guard lock(mutex_);
    files_[std::move(path)] = {std::make_shared<const std::string>(std::move(body)), std::move(type)};
  }
  void bytes(std::string path, std::shared_ptr<const std::string> body) {
    std::lock_guard lock(mutex_);
    files_[std::move(path)] = {std::move(body), "application/octet-stream"};
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return failure_.has_value();
  }
  // Forgets an earlier run's ready report.
  void reset() {
    std::lock_guard lock(mutex_);
    run_started_ = Clock::now();
    ready_at_.reset();
    failure_.reset();
  }
  enum class Quiet { no, yes };
  // When the page reported ready; nothing when it failed or `limit` passed first.
  std::optional<Clock::time_point> wait_ready(std::chrono::seconds limit, Quiet quiet = Quiet::no) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return ready_at_ || failure_; }) && quiet == Quiet::no)
      std::fprintf(stderr, "the bench page did not report within %lld s\n", static_cast<long long>(limit.count()));
    if (failure_) std::fprintf(stderr, "the bench page failed: %s\n", failure_->c_str());
    return failure_ ? std::nullopt : ready_at_;
  }

 private:
  struct File {
    std::shared_ptr<const std::string> body;
    std::string type;
  };

  Clock::time_point run_started() {
    std::lock_guard lock(mutex_);
    return run_started_;
  }

  void serve(const std::string& path, httplib::Response& res) {
    File file;
    {
      std::lock_guard lock(mutex_);
      auto found = files_.find(path);
      if (found == files_.end()) {
        res.status = 404;
        return;
      }
      file = found->second;
    }
    res.set_header("Cache-Control", "no-store");
    // The whole body at once, copied into the answer. Not through a content provider: this
    // library's provider loop (0.11) spins without end on a connection whose peer has gone, and
    // every session that ended mid-answer left a server thread spinning at full speed.
    res.set_content(file.body->data(), file.body->size(), file.type);
  }

  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point run_started_ = Clock::now();
  std::map<std::string, File> files_;
  std::optional<Clock::time_point> ready_at_;
  std::optional<std::string> failure_;
};

// The fixture trainer page, with `script` added at the end of its body, and its script and style.
inline void serve_trainer_page(Site& site, const fs::path& fixture_dir, const std::string& script) {
  std::string page = test::read_text(fixture_dir / "trainer" / "index.html");
  const auto end = page.rfind("</body>");
  if (page.empty() || end == std::string::npos) give_up("no fixture trainer page in " + fixture_dir.string());
  page.insert(end, "<script>" + script + "</script>\n");
  site.text("/trainer/", page, "text/html");
  site.text("/trainer/fixture.js", test::read_text(fixture_dir / "trainer" / "fixture.js"), "text/javascript");
  site.text("/trainer/fixture.css", test::read_text(fixture_dir / "trainer" / "fixture.css"), "text/css");
  site.text("/api/map-region", R"({"region":"US"})", "application/json");
}

// The trainer site on the client's compiled-in loopback origin with the fixture trainer page ending
// in `script`; makes this process the subreaper of the runs to come.
inline std::unique_ptr<Site> open_trainer_site(const std::string& script) {
  auto port = loopback_port(config::kBuildConfig.site_origin);
  if (!port) give_up("build the client with a loopback http site origin (the bench preset)");
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto site = std::make_unique<Site>(*port);
  serve_trainer_page(*site, fs::path(TOLVENMARK_SOURCE_DIR) / "tests" / "fixtures" / "trainer-site", script);
  return site;
}

// The page both sides open: the client through its start page, the bare window directly.
inline std::string trainer_page_url() { return std::string(config::kBuildConfig.site_origin) + "/trainer/"; }

// The release host on the client's compiled-in loopback https origin. Its certificate comes from a
// throw-away CA that only the client's runs trust (TOLVENMARK_TEST_CA_FILE, honoured by test
// builds), so the start-up update check does what a release's does: a TLS handshake that checks
// the chain, the feed's fetch and its reading. The feed names the client's own version, as the
// feed of the release a user runs does: nothing to offer.
class ReleaseHost {
 public:
  explicit ReleaseHost(const fs::path& dir) {
    auto port = loopback_port(config::kBuildConfig.release_origin, "https");
    if (!port) give_up("build the client with a loopback https release origin (the bench preset)");
    auto certificate = test::make_test_certificate();
    if (!certificate) give_up("test certificate: " + certificate.error());
    fs::create_directories(dir);
    ca_file_ = dir / "ca.pem";
    std::ofstream(ca_file_) << certificate->ca_pem;
    std::ofstream(dir / "server.pem") << certificate->server_cert_pem;
    std::ofstream(dir / "server-key.pem") << certificate->server_key_pem;
    server_ = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server-key.pem").c_str());
    if (!server_->is_valid()) give_up("the release host cannot use its certificate");
    server_->Get(std::string(context::kUpdateFeedPath), [this](const httplib::Request&, httplib::Response& res) {
      ++feed_requests_;
      res.set_header("Cache-Control", "no-store");
      res.set_content(
          R"({"version":"0.0.3","notes":"","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64-stgz":)"
          R"({"url":"https://127.0.0.1/releases/0.0.3/tolvenmark.sh","signature":"unused"}}})",
          "application/json");
    });
    if (!server_->bind_to_port("127.0.0.1", *port))
      give_up("the release host cannot listen on port " + std::to_string(*port));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~ReleaseHost() {
    server_->stop();
    thread_.join();
  }

  // What the client's runs add to their environment to trust the release host.
  std::string trust() const { return "TOLVENMARK_TEST_CA_FILE=" + ca_file_.string(); }
  int feed_requests() const { return feed_requests_; }

 private:
  fs::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  std::atomic<int> feed_requests_{0};
};

// The built client's shipped maps (the release's, with the bench preset's TOLVENMARK_BUNDLE_MAPS).
inline fs::path shipped_maps_dir() { return fs::path(TOLVENMARK_RESOURCE_DIR) / "map-assets" / "objects"; }

// Asks the kernel to drop the file's cached pages (written ones once they are on disk).
inline bool drop_file_from_page_cache(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  ::fdatasync(fd);
  const bool dropped = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return dropped;
}

// Gives a client home the preserved copies of every shipped map, as after its first start: each
// start then reads and hashes them all, as a release's does. Neither the copies nor the shipped
// files stay in the page cache because this program (or the build) wrote them: from here on they
// are cached only as the client's own starts leave them.
inline std::uint64_t preserve_shipped_maps(const fs::path& data_home) {
  const fs::path installed = data_home / "com.tolvenmark.desktop" / "map-assets-v1" / "installed";
  fs::create_directories(installed);
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(shipped_maps_dir(), ec)) {
    if (entry.path().extension() != ".glb") continue;
    fs::copy_file(entry.path(), installed / entry.path().filename(), fs::copy_options::overwrite_existing);
    bytes += entry.file_size();
    drop_file_from_page_cache(installed / entry.path().filename());
    drop_file_from_page_cache(entry.path());
  }
  if (bytes == 0) give_up("no shipped maps in " + shipped_maps_dir().string() + " (build the bench preset)");
  return bytes;
}

// How much of the files below `dir` is in the page cache, in MB (read with mincore, touching nothing).
inline double cached_mb(const fs::path& dir) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t pages = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto length = it->file_size(ec);
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || length == 0) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) continue;
    std::vector<unsigned char> resident((length + page - 1) / page);
    if (::mincore(mapped, length, resident.data()) == 0)
      for (unsigned char entry : resident) pages += entry & 1;
    ::munmap(mapped, length);
  }
  return static_cast<double>(pages * page) / 1e6;
}

// The files a run touched, to drop them from the page cache before the next cold run: every file
// mapped by a process of its tree (programs, libraries, the engine's processes and data) and every
// file below the given directories (homes, shipped maps).
class RunFiles {
 public:
  void add_mapped(pid_t root) {
    for (pid_t pid : process_tree_of(root)) {
      std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
      for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos || line.ends_with("(deleted)")) continue;
        files_.insert(line.substr(slash));
      }
    }
  }
  void add_below(const fs::path& dir) { dirs_.insert(dir); }

  // Asks the kernel to drop the files' cached pages. Pages that some running process has mapped
  // stay (on a shared machine, for example the C library): the coldest start one can have here
  // without emptying the whole machine's cache under the other users' feet.
  std::size_t drop_from_page_cache() const {
    std::size_t dropped = 0;
    auto drop = [&](const fs::path& path) { dropped += drop_file_from_page_cache(path) ? 1 : 0; };
    for (const auto& file : files_) drop(file);
    for (const auto& dir : dirs_) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file(ec)) drop(it->path());
    }
    return dropped;
  }

 private:
  static std::vector<pid_t> process_tree_of(pid_t root);
  std::set<std::string> files_;
  std::set<fs::path> dirs_;
};

// Per-user directories of one side, kept across its runs (both sides start warm after the first).
class Home {
 public:
  explicit Home(const std::string& name) {
    root_ = fs::temp_directory_path() / ("tm-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data"; }

  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    auto env = test::home_environment(root_, {"GDK_BACKEND="});
    env.push_back("GDK_BACKEND=x11");
    env.push_back("NO_AT_BRIDGE=1");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

 private:
  fs::path root_;
};

inline pid_t start_program(std::vector<std::string> argv, std::vector<std::string> env) {
  return test::spawn_program(std::move(argv), std::move(env));
}

using test::process_tree;

// Proportional set size of the whole tree, in MiB: shared pages count once across the tree.
inline double tree_pss_mib(pid_t root) {
  double kib = 0;
  for (pid_t pid : process_tree(root)) kib += test::pss_kib(pid).value_or(0);
  return kib / 1024;
}

// Ends `root` and every process it started, and reaps them all.
inline void end_tree(pid_t root) {
  const auto tree = process_tree(root);
  ::kill(root, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::set<pid_t> left(tree.begin(), tree.end());
  while (!left.empty()) {
    int status = 0;
    pid_t done = ::waitpid(-1, &status, WNOHANG);
    if (done > 0) {
      left.erase(done);
      continue;
    }
    for (auto it = left.begin(); it != left.end();) {
      it = ::kill(*it, 0) != 0 ? left.erase(it) : std::next(it);
    }
    if (left.empty()) break;
    if (Clock::now() > deadline) {
      for (pid_t pid : left) ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

inline std::vector<pid_t> RunFiles::process_tree_of(pid_t root) { return process_tree(root); }

}  // namespace tolvenmark::bench
