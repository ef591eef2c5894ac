/*
 * Serves a directory of static files on a loopback port from its own server thread and logs each
 * request's target. A pre-routing handler first checks the target against scripted redirects; an
 * empty destination answers 204. Anything else reaches the catch-all GET handler, which reads the
 * file from disk. Flags set from the test thread change the page answers: answers_ holds requests
 * in a wait loop, and ready_ rewrites the app element in index.html. reachable() stops and rebinds
 * the server, and reset() restores the defaults between cases.
 */
#include "tests/contract/gtk/trainer_site.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include "tests/support/server_thread.h"

namespace tolvenmark::contract {

namespace {

// The choice goes by extension alone, so any other file, including one without an extension, is
// labelled JSON.
std::string_view content_type(const std::filesystem::path& file) {
  const auto extension = file.extension().string();
  if (extension == ".html") return "text/html; charset=utf-8";
  if (extension == ".js") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  return "application/json";  // the site's API answers have no extension
}

}  // namespace

TrainerSite::TrainerSite(std::filesystem::path root, int port) : root_(std::move(root)), port_(port) {
  // Runs on the server thread before routing. The lock is needed because redirects() and
  // requests() touch the same containers from the test thread. Returning Handled ends the request
  // without the GET handler.
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.target);
    if (auto to = redirects_.find(request.target); to != redirects_.end()) {
      if (to->second.empty()) {
        response.status = 204;
      } else {
        response.set_redirect(to->second);
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
  // A failed bind does not throw; it leaves listening_ false for the caller to check.
  listening_ = listen();
}

bool TrainerSite::listen() {
  // The port is bound before the serving thread starts, so it is already taken when the
  // constructor returns.
  if (!server_.bind_to_port("127.0.0.1", port_)) return false;
  thread_ = test::serve_after_bind(server_);
  return true;
}

TrainerSite::~TrainerSite() {
  // Set before stop() so that a request held in answer()'s wait loop returns and the thread can be
  // joined.
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void TrainerSite::redirects(std::string target, std::string to) {
  std::lock_guard lock(mutex_);
  redirects_[std::move(target)] = std::move(to);
}

void TrainerSite::answers_no_content(std::string target) { redirects(std::move(target), {}); }

void TrainerSite::reachable(bool reachable) {
  if (reachable == listening_) return;
  if (!reachable) {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    listening_ = false;
    return;
  }
  listening_ = listen();
}

std::vector<std::string> TrainerSite::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TrainerSite::reset() {
  // Reopens the port first, so the next case starts with a listening site.
  reachable(true);
  std::lock_guard lock(mutex_);
  requests_.clear();
  redirects_.clear();
  ready_ = true;
  answers_ = true;
}

void TrainerSite::answer(const httplib::Request& request, httplib::Response& response) {
  while (!answers_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string path = request.path;
  // An empty path or any ".." answers 404, which keeps lookups under root_.
  if (path.empty() || path.find("..") != std::string::npos) {
    response.status = 404;
    return;
  }
  // For example, "/lessons/" becomes "/lessons/index.html".
  if (path.back() == '/') path += "index.html";
  // Drops the leading '/', since joining an absolute path would replace root_.
  const auto file = root_ / path.substr(1);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    response.status = 404;
    return;
  }
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every `id="app"` (8 characters) becomes `id="no-app"`. The text that replaces it has no match,
  // so searching again from the start ends.
  if (!ready_ && file.filename() == "index.html") {
    // Without an element matching "#app, main" the trainer-page script sets no ready mark.
    for (auto at = body.find("id=\"app\""); at != std::string::npos; at = body.find("id=\"app\"")) {
      body.replace(at, 8, "id=\"no-app\"");
    }
  }
  // no-store makes the webview fetch again after a flag changes, instead of reusing a cached page.
  response.set_header("Cache-Control", "no-store");
  response.set_content(body, std::string(content_type(file)));
}

}  // namespace tolvenmark::contract
