// Shared by the desktop comparisons (start-up, memory): a loopback trainer site that learns when
// its page is ready, per-side home directories, starting a program under the current display and
// ending it with every process it started, and the proportional memory of a process tree.
//
// Run them under Xvfb (bench/support/xvfb_run.sh); this process becomes the child subreaper, so
// the engine's processes of an ended run are reaped here and never outlive their run.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "tests/support/process_memory.h"

extern char** environ;

namespace tolvenmark::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The port of an origin "http://127.0.0.1:PORT"; nothing for any other origin.
inline std::optional<int> loopback_port(std::string_view origin) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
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
    if (!server_.bind_to_port("127.0.0.1", port)) give_up("the bench site cannot listen on port " + std::to_string(port));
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

  // Forgets an earlier run's ready report.
  void reset() {
    std::lock_guard lock(mutex_);
    run_started_ = Clock::now();
    ready_at_.reset();
    failure_.reset();
  }
  // When the page reported ready; nothing when it failed or `limit` passed first.
  std::optional<Clock::time_point> wait_ready(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return ready_at_ || failure_; }))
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
    auto body = file.body;
    res.set_content_provider(body->size(), file.type, [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      return sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 20));
    });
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
  std::string page = read_text_file(fixture_dir / "trainer" / "index.html");
  const auto end = page.rfind("</body>");
  if (page.empty() || end == std::string::npos) give_up("no fixture trainer page in " + fixture_dir.string());
  page.insert(end, "<script>" + script + "</script>\n");
  site.text("/trainer/", page, "text/html");
  site.text("/trainer/fixture.js", read_text_file(fixture_dir / "trainer" / "fixture.js"), "text/javascript");
  site.text("/trainer/fixture.css", read_text_file(fixture_dir / "trainer" / "fixture.css"), "text/css");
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

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view item(*entry);
      if (item.starts_with("XDG_") || item.starts_with("HOME=") || item.starts_with("GDK_BACKEND=")) continue;
      env.emplace_back(item);
    }
    env.push_back("HOME=" + root_.string());
    env.push_back("XDG_DATA_HOME=" + data().string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env.push_back("GDK_BACKEND=x11");
    env.push_back("NO_AT_BRIDGE=1");
    return env;
  }

 private:
  fs::path root_;
};

inline pid_t start_program(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> argv_c, env_c;
  for (auto& a : argv) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  for (auto& e : env) env_c.push_back(e.data());
  env_c.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv_c[0], nullptr, nullptr, argv_c.data(), env_c.data()) != 0) return -1;
  return pid;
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

}  // namespace tolvenmark::bench
