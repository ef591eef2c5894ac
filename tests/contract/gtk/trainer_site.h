// The trainer site of the contract's GTK run: the fixture site (tests/fixtures/trainer-site) on the
// loopback port that the program's site origin names, with a log of every request. Its page can be
// switched to one without the application root, which therefore never marks itself ready.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvenmark::contract {

class TrainerSite {
 public:
  // Serves `root` on 127.0.0.1:`port`; check listening() afterwards.
  TrainerSite(std::filesystem::path root, int port);
  ~TrainerSite();
  TrainerSite(const TrainerSite&) = delete;
  TrainerSite& operator=(const TrainerSite&) = delete;

  bool listening() const { return listening_; }
  void marks_ready(bool ready) { ready_ = ready; }
  // Whether it answers page requests; one that does not holds them until it does again (or it stops).
  void answers(bool answers) { answers_ = answers; }
  // From now on answers the target (path and query) with a redirect to `to`.
  void redirects(std::string target, std::string to);
  // From now on answers the target with 204, no content.
  void answers_no_content(std::string target);
  // Whether it takes connections at all: one that does not has closed its port, as a site offline.
  void reachable(bool reachable);
  // The targets (path and query) of the requests so far.
  std::vector<std::string> requests() const;
  // Forgets the requests so far and marks ready again: a fresh site for the next case.
  void reset();

 private:
  void answer(const httplib::Request& request, httplib::Response& response);

  bool listen();

  std::filesystem::path root_;
  int port_;
  std::map<std::string, std::string> redirects_;  // under mutex_; an empty one answers 204
  httplib::Server server_;
  std::thread thread_;
  bool listening_ = false;
  std::atomic<bool> ready_{true};
  std::atomic<bool> answers_{true};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace tolvenmark::contract
