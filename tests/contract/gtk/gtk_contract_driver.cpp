// The shell contract on the GTK shell: every case of the table that the GTK shell runs, each against
// a fresh contract_app (the client with its probe) on the one display and window manager that
// run_contract_gtk.sh started. Reads and works the interface as an assistive technology does
// (AT-SPI), types keys with xdotool and closes windows through the window manager (wmctrl).
// Screenshots of each case go to OUT_DIR.
//
// The program talks to loopback servers only: the fixture trainer site on the port of its compiled-in
// site origin, a server of each case's own for "another origin", and a stand-in for the desktop's
// default-browser handler (xdg-open on PATH) that logs what it is given.
//
//   gtk_contract_driver CONTRACT_APP SITE_DIR OUT_DIR [CASE...]
//
// Prints one "ok" or "not ok" line per case (TAP); the exit code is 0 when no case failed.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "config/build_config.h"
#include "src/runtime_log/runtime_log.h"
#include "tests/contract/desktop.h"
#include "tests/contract/gtk/atspi_tree.h"
#include "tests/contract/gtk/trainer_site.h"
#include "tests/support/fixture_server.h"

extern char** environ;

namespace tolvenmark::contract {
namespace {

namespace fs = std::filesystem;
using atspi::Node;

// Runs a program to its end; its standard output is the answer.
std::string run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0;) out.append(buffer, n);
  ::close(pipe_fds[0]);
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The driver's end of the probe: one connection at a time (a restarted program connects anew).
class ProbeLink {
 public:
  explicit ProbeLink(fs::path path) : path_(std::move(path)) {
    fs::remove(path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 4) != 0) {
      std::perror("contract driver: probe socket");
      std::exit(2);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ProbeLink() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    drop();
  }

  const fs::path& path() const { return path_; }

  // Waits for a program to say hello after `after` hellos; its pid.
  std::optional<int> await_hello(int after, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return hellos_ > after; })) return std::nullopt;
    return pid_;
  }
  int hellos() {
    std::lock_guard lock(mutex_);
    return hellos_;
  }
  std::vector<int> pids() {
    std::lock_guard lock(mutex_);
    return all_pids_;
  }
  int pid() {
    std::lock_guard lock(mutex_);
    return pid_;
  }

  std::string ask(std::string_view command) {
    std::lock_guard ask_lock(ask_mutex_);
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = fd_;
    }
    if (fd < 0) return "no program";
    std::string line = std::string(command) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "no program";
    return read_line(fd, 10000).value_or("no answer");
  }

  void reset() {
    std::lock_guard lock(mutex_);
    hellos_ = 0;
    all_pids_.clear();
    drop_locked();
  }

 private:
  static std::optional<std::string> read_line(int fd, int timeout_ms) {
    std::string line;
    char c;
    while (true) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, timeout_ms) <= 0) return std::nullopt;
      if (::read(fd, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto hello = read_line(fd, 20000);
      if (!hello || !hello->starts_with("hello ")) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard ask_lock(ask_mutex_);
        std::lock_guard lock(mutex_);
        drop_locked();
        fd_ = fd;
        pid_ = std::stoi(hello->substr(6));
        all_pids_.push_back(pid_);
        ++hellos_;
      }
      changed_.notify_all();
    }
  }

  void drop() {
    std::lock_guard lock(mutex_);
    drop_locked();
  }
  void drop_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  fs::path path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex ask_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  int pid_ = 0;
  int hellos_ = 0;
  std::vector<int> all_pids_;
};

// One program for one case, in per-user directories of its own; ended with its restarts.
class Program {
 public:
  Program(const std::string& path, const fs::path& home, const ProbeLink& link, const fs::path& bin,
          const fs::path& browser_log) {
    for (auto sub : {"config", "data", "cache", "run", "Documents"}) fs::create_directories(home / sub);
    // The documents folder as a desktop's user directories name it.
    std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    fs::permissions(home / "run", fs::perms::owner_all);
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view item(*entry);
      if (item.starts_with("XDG_CONFIG_HOME=") || item.starts_with("XDG_DATA_HOME=") ||
          item.starts_with("XDG_CACHE_HOME=") || item.starts_with("XDG_RUNTIME_DIR=") || item.starts_with("HOME=")) {
        continue;
      }
      if (item.starts_with("PATH=")) {
        env.push_back("PATH=" + bin.string() + ":" + std::string(item.substr(5)));
        continue;
      }
      env.emplace_back(item);
    }
    env.push_back("TOLVENMARK_CONTRACT_BROWSER_LOG=" + browser_log.string());
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("TOLVENMARK_CONTRACT_SOCKET=" + link.path().string());
    std::vector<char*> env_c;
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group, restarts included
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, program.c_str(), nullptr, &attributes, argv, env_c.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
  }

  void end(const std::vector<int>& restarted) {
    if (pid_ > 0 && !exit_code()) ::kill(-pid_, SIGTERM);
    for (int pid : restarted) ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pid_ > 0 && !exit_code() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    if (pid_ > 0) ::kill(-pid_, SIGKILL);  // what is left of its group: the engine's processes
    for (int pid : restarted) ::kill(pid, SIGKILL);
    if (pid_ > 0 && !exit_code()) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  // The exit code of the process the driver started, once it has ended (128 + a signal's number).
  std::optional<int> exit_code() {
    if (!code_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

class GtkDesktop final : public Desktop {
 public:
  struct Servers {
    TrainerSite& site;
    test::FixtureServer& other;
  };

  GtkDesktop(ProbeLink& link, Program& program, Servers servers, fs::path out, std::string case_name)
      : link_(link), program_(program), site_(servers.site), other_(servers.other), out_(std::move(out)),
        case_(std::move(case_name)) {}

  std::vector<MenuEntry> menu() override {
    std::vector<MenuEntry> entries;
    auto bar = menu_bar();
    if (!bar) return entries;
    for (const auto& submenu : bar.children()) {
      const auto title = submenu.name();
      for (const auto& item : submenu.children()) {
        if (item.role() == ATSPI_ROLE_MENU_ITEM) entries.push_back({title, item.name(), item.has(ATSPI_STATE_ENABLED)});
      }
    }
    return entries;
  }

  bool menu_bar_showing() override {
    auto bar = menu_bar();
    return bar && bar.has(ATSPI_STATE_SHOWING);
  }

  bool choose(std::string_view submenu, std::string_view label) override {
    auto bar = menu_bar();
    if (!bar || !bar.has(ATSPI_STATE_SHOWING)) return false;
    for (const auto& menu : bar.children()) {
      if (menu.name() != submenu) continue;
      for (const auto& item : menu.children()) {
        if (item.name() == label) return item.has(ATSPI_STATE_ENABLED) && item.act();
      }
    }
    return false;
  }

  void press(std::string_view key) override {
    auto window = x_window(std::string(kMainTitle));
    if (window.empty()) return;
    activate(window);
    run({"xdotool", "key", "--clearmodifiers", std::string(key)});
  }

  std::vector<DialogView> dialogs() override {
    std::vector<DialogView> views;
    for (const auto& dialog : alerts()) {
      DialogView view{dialog.name(), {}, {}};
      for (const auto& node : dialog.find_all([](const Node& n) {
             return n.role() == ATSPI_ROLE_LABEL || n.role() == ATSPI_ROLE_PUSH_BUTTON;
           })) {
        if (node.role() == ATSPI_ROLE_PUSH_BUTTON) {
          view.buttons.push_back(node.name());
        } else {
          view.text += (view.text.empty() ? "" : "\n") + node.name();
        }
      }
      views.push_back(std::move(view));
    }
    return views;
  }

  bool click(std::string_view message, std::string_view button) override {
    for (const auto& dialog : alerts()) {
      auto text = dialog.find([&](const Node& n) {
        return n.role() == ATSPI_ROLE_LABEL && n.name().find(message) != std::string::npos;
      });
      if (!text) continue;
      auto target = dialog.find([&](const Node& n) { return n.role() == ATSPI_ROLE_PUSH_BUTTON && n.name() == button; });
      return target && target.act();
    }
    return false;
  }

  bool close(std::string_view title) override { return close_window(title); }

  bool save_as(std::string_view dialog, const fs::path& file) override {
    auto chooser = file_chooser(dialog);
    if (!chooser) return false;
    auto entry = chooser.find([](const Node& n) { return n.role() == ATSPI_ROLE_TEXT && n.has(ATSPI_STATE_EDITABLE); });
    auto save = chooser.find([](const Node& n) { return n.role() == ATSPI_ROLE_PUSH_BUTTON && n.name() == "Save"; });
    if (!entry || !save || !entry.set_text(file.string())) return false;
    screenshot("save-dialog");
    return save.act();
  }

  std::optional<std::string> save_dialog_name(std::string_view dialog) override {
    auto chooser = file_chooser(dialog);
    if (!chooser) return std::nullopt;
    auto entry = chooser.find([](const Node& n) { return n.role() == ATSPI_ROLE_TEXT && n.has(ATSPI_STATE_EDITABLE); });
    if (!entry) return std::nullopt;
    return entry.text();
  }

  bool cancel_save(std::string_view dialog) override {
    auto chooser = file_chooser(dialog);
    if (!chooser) return false;
    auto cancel = chooser.find([](const Node& n) { return n.role() == ATSPI_ROLE_PUSH_BUTTON && n.name() == "Cancel"; });
    return cancel && cancel.act();
  }

  // The windows the window manager manages for the program (the accessible tree may lag behind).
  int windows() override {
    const auto listed = run({"wmctrl", "-lp"});
    const std::string pid = std::to_string(link_.pid());
    int count = 0;
    std::size_t start = 0;
    while (start < listed.size()) {
      auto end = listed.find('\n', start);
      if (end == std::string::npos) end = listed.size();
      // "0x01400003  0 4242   host title"
      char id[32], desktop[16], owner[16];
      const std::string line = listed.substr(start, end - start);
      if (std::sscanf(line.c_str(), "%31s %15s %15s", id, desktop, owner) == 3 && owner == pid) {
        const auto title = line.substr(line.find(owner) + pid.size());
        count += title.find(kMainTitle) != std::string::npos && title.find("Contract") == std::string::npos ? 1 : 0;
      }
      start = end + 1;
    }
    return count;
  }

  bool close_window(std::string_view title) override {
    auto window = x_window(std::string(title));
    if (window.empty()) return false;
    run({"wmctrl", "-i", "-c", window});
    return true;
  }

  // Links and forms are clicked as a user clicks them: the element covers the page and the pointer
  // clicks the window's middle; the element's listener counts what reached it. A script's
  // navigation, window.open and the frames' alerts are the page's own doing, and what they return
  // comes back with the evaluation.
  bool page_does(std::string_view label, const PageAction& action) override {
    const std::string url = js_string(action.url);
    constexpr const char* kCount = "window.__contract_did=(window.__contract_did||0)+1";
    switch (action.kind) {
      case PageAction::Kind::link:
        return click_through(label, fmt::format("(()=>{{const e=document.createElement('a');e.href={};{}"
                                                "window.__contract_did=0;e.addEventListener('click',()=>{{{}}});document.body.append(e);"
                                                "return true}})()",
                                                url, kCover, kCount));
      case PageAction::Kind::frame_link:
        // The frame covers the page and its link the frame; the top document announces nothing of it.
        return click_through(
            label, fmt::format("(()=>{{const e=document.createElement('iframe');window.__contract_did=0;"
                               "e.srcdoc='<a target=_top style=\"position:fixed;inset:0;display:block\">frame link</a>';"
                               "e.addEventListener('load',()=>{{const a=e.contentDocument.querySelector('a');a.href={};"
                               "a.addEventListener('click',()=>{{parent.__contract_did++}});{}}});"
                               "document.body.append(e);return true}})()",
                               url, kCover));
      case PageAction::Kind::form:
        return click_through(
            label, fmt::format("(()=>{{const f=document.createElement('form');f.method='post';f.action={};"
                               "const i=document.createElement('input');i.name='secret';i.value='fields';i.type='hidden';"
                               "const e=document.createElement('button');e.type='submit';{}f.append(i,e);"
                               "window.__contract_did=0;f.addEventListener('submit',()=>{{{}}});document.body.append(f);return true}})()",
                               url, kCover, kCount));
      case PageAction::Kind::script:
        return read(label, fmt::format("(()=>{{location.href={};return true}})()", url)) == "true";
      case PageAction::Kind::script_flood:
        // Begun more than a second after the evaluation, which the engine counts as a user's gesture
        // and hands on to the timers it sets for up to a second: the page's own doing has none.
        return read(label, fmt::format("(()=>{{let n=0;setTimeout(()=>{{const t=setInterval(()=>{{location.href={}+'?'+n;"
                                       "if(++n>={})clearInterval(t)}},50)}},1100);return true}})()",
                                       url, action.times)) == "true";
      case PageAction::Kind::open: return read(label, fmt::format("String(window.open({}))", url)) == "\"null\"";
      case PageAction::Kind::open_flood:
        // From a sandboxed frame of the page, whose origin is its own: the engine counts the user's
        // clicks in the top document and the driver's evaluations as gestures of the top document
        // (and of documents of its origin), never of this one's, however late its timers run.
        return read(label, fmt::format("(()=>{{window.__contract_flood='running';addEventListener('message',"
                                       "(m)=>{{if(m.data==='stopped')window.__contract_flood='stopped'}});"
                                       "const e=document.createElement('iframe');"
                                       "e.sandbox='allow-scripts allow-popups';e.style.cssText='width:0;height:0;border:0';"
                                       "e.srcdoc='<script>const u='+JSON.stringify({})+',times={};let n=0;"
                                       "onmessage=()=>{{n=times;parent.postMessage(\\'stopped\\',\\'*\\')}};"
                                       "setTimeout(()=>{{const t=setInterval(()=>{{"
                                       "for(let k=0;k<4&&n<times;++k)window.open(u+\\'?\\'+n++);"
                                       "if(n>=times)clearInterval(t)}},10)}},1100)</scr'+'ipt>';"
                                       "document.body.append(e);return true}})()",
                                       url, action.times)) == "true";
      case PageAction::Kind::stop_flood:
        // The frame takes the message in a turn of its own, between two of its timer's turns: no
        // window of its is waiting for its decision then, and it opens none after.
        return read(label, "(()=>{for(const f of document.querySelectorAll('iframe[sandbox]'))"
                           "f.contentWindow.postMessage('stop','*');return true})()") == "true" &&
               read_until(label, "window.__contract_flood", "\"stopped\"", 60s);
      case PageAction::Kind::frame_alert:
        // One frame with a document of its own (the replacement of alert reaches it), one made by
        // script that alerts before any content of its own (the engine's dialog request).
        if (read(label, "(()=>{window.__contract_alerts=0;const f=document.createElement('iframe');"
                        "f.srcdoc='<script>alert(1);parent.__contract_alerts++</scr'+'ipt>';document.body.append(f);"
                        "const b=document.createElement('iframe');document.body.append(b);b.contentWindow.alert(2);"
                        "window.__contract_alerts++;return true})()") != "true") {
          return false;
        }
        return read_until(label, "window.__contract_alerts", "2");
      case PageAction::Kind::reload_behind_prompt: return reload_behind_prompt(label);
      case PageAction::Kind::click_opens:
        return click_through(label, fmt::format("(()=>{{const e=document.createElement('div');{}window.__contract_did=0;"
                                                "e.addEventListener('click',()=>{{for(let n=0;n<{};++n)"
                                                "window.open({}+'?'+n);{}}});document.body.append(e);return true}})()",
                                                kCover, action.times, url, kCount));
      case PageAction::Kind::key_opens: return key_opens(label, url, action.times);
      case PageAction::Kind::held_key_opens: return held_key_opens(label, url, action.times);
    }
    return false;
  }

  std::vector<std::string> handed_to_browser() override {
    std::ifstream in(browser_log());
    std::vector<std::string> urls;
    for (std::string line; std::getline(in, line);) urls.push_back(line);
    return urls;
  }

  bool help_page_clicks(std::string_view button) override {
    return read("main", fmt::format("(()=>{{document.getElementById({}).click();return true}})()",
                                    js_string(std::string(button)))) == "true";
  }

  std::optional<int> exit_code() override { return program_.exit_code(); }

  std::string runtime_log() override {
    std::ifstream in(local_data_dir() / "logs" / runtime_log::kRuntimeLogFileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path local_data_dir() override { return out_ / case_ / "home" / "data" / "com.tolvenmark.desktop"; }

  // The page in main stores something: the engine writes it under the data directory of main's
  // webview, as that origin's local storage ("localstorage/http_127.0.0.1_PORT.localstorage").
  bool main_webview_data_in(const fs::path& dir) override {
    if (read("main", "(()=>{localStorage.setItem('contract','stored');return true})()") != "true") return false;
    return wait_for([&] {
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
           it.increment(error)) {
        if (it->is_regular_file(error) && it->path().filename().string().find("localstorage") != std::string::npos) {
          return true;
        }
      }
      return false;
    }, 20s);
  }

  void site_marks_ready(bool ready) override { site_.marks_ready(ready); }
  void site_answers(bool answers) override { site_.answers(answers); }
  void site_redirects(std::string_view path, std::string to) override { site_.redirects(std::string(path), std::move(to)); }
  void site_reachable(bool reachable) override { site_.reachable(reachable); }
  void site_answers_no_content(std::string_view path) override { site_.answers_no_content(std::string(path)); }

  std::optional<std::string> page_reads(std::string_view label, std::string_view script) override {
    return read(label, script);
  }

  // The page's document as the accessibility interface reads it: the name and text of every object in
  // the web content's tree.
  std::optional<std::string> page_text(std::string_view label) override {
    auto frame = main_frame();
    if (label != "main" || !frame) return std::nullopt;
    auto document = frame.find([](const Node& n) { return n.role() == ATSPI_ROLE_DOCUMENT_WEB; });
    if (!document) return std::nullopt;
    std::string texts;
    std::function<void(const Node&, int)> read_all = [&](const Node& node, int depth) {
      for (const auto& part : {node.name(), node.text()}) {
        if (!part.empty()) texts += (texts.empty() ? "" : "\n") + part;
      }
      if (depth < 32) {
        for (const auto& child : node.children()) read_all(child, depth + 1);
      }
    };
    read_all(document, 0);
    return texts;
  }

  std::optional<int> requests(std::string_view url_prefix) override {
    std::vector<std::string> targets;
    std::string_view path;
    const std::string_view site_origin = config::kBuildConfig.site_origin;
    if (url_prefix.starts_with(site_origin)) {
      path = url_prefix.substr(site_origin.size());
      targets = site_.requests();
    } else if (url_prefix.starts_with(other_.url(""))) {
      path = url_prefix.substr(other_.url("").size());
      for (const auto& request : other_.requests()) targets.push_back(request.target);
    } else {
      return std::nullopt;
    }
    int count = 0;
    for (const auto& target : targets) count += target.starts_with(path) ? 1 : 0;
    return count;
  }

  std::string other_origin() override { return other_.url(""); }
  int restarts() override { return std::max(0, link_.hellos() - 1); }
  std::string probe(std::string_view command) override { return link_.ask(command); }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  fs::path scratch() override { return out_ / case_ / "scratch"; }
  fs::path home_dir() override { return out_ / case_ / "home"; }
  fs::path documents_dir() override { return home_dir() / "Documents"; }
  fs::path browser_log() const { return out_ / case_ / "browser.log"; }

  void screenshot(std::string_view name) override {
    run({"import", "-window", "root", (out_ / fmt::format("{}-{}.png", case_, name)).string()});
  }

 private:
  static constexpr std::string_view kMainTitle = "Tolvenmark";
  // Makes the element `e` cover the page, so that a click in the window's middle reaches it.
  static constexpr const char* kCover = "e.id='contract-target';e.style.cssText='position:fixed;inset:0;"
                                        "z-index:2147483647;display:block;opacity:.5;background:#c33';";
  static constexpr std::string_view kLibraryTitle = "Tolvenmark · 地图资源";

  static std::string js_string(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }

  // Raises the window and waits for the window manager to have done it, for at most ten seconds.
  static void activate(const std::string& window) {
    run({"timeout", "10", "xdotool", "windowactivate", "--sync", window});
  }

  // The JSON text of what the script evaluates to in the window; none when no answer came.
  std::optional<std::string> read(std::string_view label, std::string_view script, std::chrono::milliseconds limit = 5s) {
    const std::string key = fmt::format("read{}", ++reads_);
    if (link_.ask(fmt::format("read {} {} {}", key, label, script)) != "ok") return std::nullopt;
    std::optional<std::string> value;
    wait_for([&] {
      const std::string log = "|" + link_.ask("log") + "|";
      const auto at = log.find("|" + key + "=");
      if (at == std::string::npos) return false;
      const auto from = at + key.size() + 2;
      value = log.substr(from, log.find('|', from) - from);
      return true;
    }, limit);
    return value;
  }

  bool read_until(std::string_view label, std::string_view script, std::string_view expected,
                  std::chrono::milliseconds limit = 10s) {
    return wait_for([&] { return read(label, script, limit) == expected; }, limit);
  }

  // The engine asks before a page that wants it is left, once the user has done something in it: a
  // click first, then the reload; the engine's own prompt is answered two seconds after the reload
  // was asked for. The page asks once, so that the help page main is sent to later is not held too.
  bool reload_behind_prompt(std::string_view label) {
    const std::string asks = fmt::format(
        "(()=>{{addEventListener('beforeunload',(b)=>{{b.preventDefault();b.returnValue='stay';}},{{once:true}});"
        "const e=document.createElement('div');{}window.__contract_did=0;"
        "e.addEventListener('click',()=>{{window.__contract_did++;e.remove();}});document.body.append(e);return true}})()",
        kCover);
    if (!click_through(label, asks)) return false;
    if (read(label, "(()=>{setTimeout(()=>location.reload(),0);return true})()") != "true") return false;
    // The prompt holds the page: it answers no evaluation until the prompt is answered.
    std::this_thread::sleep_for(2s);
    screenshot("leave-prompt");
    const auto window = x_window(label == "main" ? std::string(kMainTitle) : std::string(kLibraryTitle));
    if (window.empty()) return false;
    activate(window);
    // The prompt's default button is "Leave Page".
    run({"xdotool", "key", "--clearmodifiers", "Return"});
    return true;
  }

  // A click in the page, which opens nothing, until the page has the keyboard's focus.
  bool focus_page(std::string_view label) {
    const auto window = x_window(label == "main" ? std::string(kMainTitle) : std::string(kLibraryTitle));
    if (window.empty()) return false;
    activate(window);
    run({"xdotool", "mousemove", "--window", window, "80", "120", "click", "1"});
    return read_until(label, "document.hasFocus()", "true");
  }

  // The page's keydown handler opens its windows once, for the key "k" the user presses with the
  // page focused (a click in the page first, which opens nothing).
  bool key_opens(std::string_view label, const std::string& url, int times) {
    const std::string handler = fmt::format(
        "(()=>{{window.__contract_did=0;addEventListener('keydown',(k)=>{{if(k.key!=='k')return;"
        "for(let n=0;n<{};++n)window.open({}+'?'+n);window.__contract_did++}},{{once:true}});return true}})()",
        times, url);
    if (read(label, handler) != "true" || !focus_page(label)) return false;
    run({"xdotool", "key", "--clearmodifiers", "k"});
    return read_until(label, "window.__contract_did", "1", 60s);
  }

  // The user holds "k" down until the page has seen `times` key downs (the first and its repeats),
  // each of which opens a window.
  bool held_key_opens(std::string_view label, const std::string& url, int times) {
    const std::string handler = fmt::format(
        "(()=>{{window.__contract_did=0;addEventListener('keydown',(k)=>{{if(k.key!=='k'||window.__contract_did>={})"
        "return;window.open({}+'?'+window.__contract_did++)}});return true}})()",
        times, url);
    if (read(label, handler) != "true" || !focus_page(label)) return false;
    run({"xdotool", "keydown", "k"});
    const bool repeated = read_until(label, "window.__contract_did", std::to_string(times), 30s);
    run({"xdotool", "keyup", "k"});
    return repeated;
  }

  // Puts the covering element in place, clicks the page once it is laid out there, and waits for
  // its listener to have counted the click. The click is near the page's top left corner, beside
  // any of the program's own dialogs (centred on the window, as the recovery dialog a slow start
  // opens), which would take a click in the window's middle. The page's own work (a flood of its
  // windows, each waiting for the client's decision) shares its turns with the click's, so the page
  // is given long to have run the script, laid out the element and counted the click.
  bool click_through(std::string_view label, const std::string& script) {
    constexpr auto kPageTurns = 60s;
    if (read(label, script, kPageTurns) != "true") return false;
    if (!read_until(label, "document.elementFromPoint(80,80)?.closest('#contract-target')!=null", "true", kPageTurns)) {
      return false;
    }
    const auto window = x_window(label == "main" ? std::string(kMainTitle) : std::string(kLibraryTitle));
    if (window.empty()) return false;
    activate(window);
    run({"xdotool", "mousemove", "--window", window, "80", "120", "click", "1"});
    return read_until(label, "window.__contract_did", "1", kPageTurns);
  }

  Node main_frame() {
    auto app = atspi::application(link_.pid());
    if (!app) return {};
    for (const auto& child : app.children()) {
      if (child.role() == ATSPI_ROLE_FRAME && child.name() == kMainTitle) return child;
    }
    return {};
  }

  Node menu_bar() {
    auto frame = main_frame();
    return frame ? frame.find([](const Node& n) { return n.role() == ATSPI_ROLE_MENU_BAR; }) : Node();
  }

  std::vector<Node> alerts() {
    std::vector<Node> out;
    auto app = atspi::application(link_.pid());
    if (!app) return out;
    for (const auto& child : app.children()) {
      const auto role = child.role();
      if ((role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_DIALOG) && child.has(ATSPI_STATE_SHOWING)) out.push_back(child);
    }
    return out;
  }

  Node file_chooser(std::string_view title) {
    auto app = atspi::application(link_.pid());
    if (!app) return {};
    for (const auto& child : app.children()) {
      if (child.role() == ATSPI_ROLE_FILE_CHOOSER && child.name() == title && child.has(ATSPI_STATE_SHOWING)) return child;
    }
    return {};
  }

  // The X window of the program with exactly this title, as xdotool names it.
  std::string x_window(const std::string& title) {
    const auto found = run({"xdotool", "search", "--pid", std::to_string(link_.pid()), "--name", "."});
    std::size_t start = 0;
    while (start < found.size()) {
      auto end = found.find('\n', start);
      if (end == std::string::npos) end = found.size();
      const std::string id = found.substr(start, end - start);
      if (!id.empty() && run({"xdotool", "getwindowname", id}) == title) return id;
      start = end + 1;
    }
    return {};
  }

  ProbeLink& link_;
  Program& program_;
  TrainerSite& site_;
  test::FixtureServer& other_;
  fs::path out_;
  std::string case_;
  int reads_ = 0;
};

// The desktop's default-browser handler, as the program starts it: logs its one argument.
void write_browser_stand_in(const fs::path& bin) {
  fs::create_directories(bin);
  const auto script = bin / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>\"$TOLVENMARK_CONTRACT_BROWSER_LOG\"\n";
  fs::permissions(script, fs::perms::owner_all);
}

int site_port() {
  const std::string_view origin = config::kBuildConfig.site_origin;
  return std::stoi(std::string(origin.substr(origin.rfind(':') + 1)));
}

}  // namespace
}  // namespace tolvenmark::contract

int main(int argc, char** argv) {
  using namespace tolvenmark::contract;
  namespace fs = std::filesystem;
  if (argc < 4) {
    std::fputs("usage: gtk_contract_driver CONTRACT_APP SITE_DIR OUT_DIR [CASE...]\n", stderr);
    return 2;
  }
  const std::string program = argv[1];
  const fs::path site_dir = argv[2];
  const fs::path out = argv[3];
  std::vector<std::string> only(argv + 4, argv + argc);
  fs::create_directories(out);
  write_browser_stand_in(out / "bin");
  atspi_init();

  TrainerSite site(site_dir, site_port());
  if (!site.listening()) {
    std::fprintf(stderr, "contract driver: the trainer site cannot listen on %s\n",
                 std::string(tolvenmark::config::kBuildConfig.site_origin).c_str());
    return 2;
  }
  ProbeLink link(out / "probe.sock");
  int failed = 0;
  int number = 0;
  const auto& table = cases();
  std::printf("1..%zu\n", table.size());
  for (const auto& c : table) {
    ++number;
    if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
    if (!c.gtk_pending.empty()) {
      std::printf("ok %d - %s # SKIP %s\n", number, c.name.c_str(), c.gtk_pending.c_str());
      continue;
    }
    const auto began = std::chrono::steady_clock::now();
    link.reset();
    site.reset();
    site.marks_ready(c.site_ready);
    site.reachable(c.site_reachable);
    fs::remove_all(out / c.name);
    fs::create_directories(out / c.name / "scratch");
    Findings findings;
    // Each case has its own server for another origin, so that its request log is the case's own.
    auto other = tolvenmark::test::FixtureServer::start();
    if (!other) {
      std::fprintf(stderr, "contract driver: %s\n", other.error().c_str());
      return 2;
    }
    Program client(program, out / c.name / "home", link, out / "bin", out / c.name / "browser.log");
    if (!client.started() || !link.await_hello(0, 60s)) {
      findings.expect(false, "the client starts and its probe says hello");
    } else {
      GtkDesktop desktop(link, client, {site, **other}, out, c.name);
      c.run(desktop, findings);
      desktop.screenshot("end");
    }
    client.end(link.pids());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (findings.failures().empty()) {
      std::printf("ok %d - %s (%lld ms)\n", number, c.name.c_str(), static_cast<long long>(took.count()));
    } else {
      ++failed;
      std::printf("not ok %d - %s (%lld ms)\n", number, c.name.c_str(), static_cast<long long>(took.count()));
      for (const auto& failure : findings.failures()) std::printf("#   %s\n", failure.c_str());
    }
    std::fflush(stdout);
  }
  return failed == 0 ? 0 : 1;
}
