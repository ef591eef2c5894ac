// The web process's end of the navigation gate: one connection to the UI process's gate, one
// question at a time. Links nothing but the C library, so that it can live in the web process.
#pragma once

#include <cstdint>
#include <string>

namespace tolvenmark::shell::gtk::gate {

class GateClient {
 public:
  // `path`: the gate's socket.
  GateClient(std::string path, int answer_timeout_ms) : path_(std::move(path)), timeout_ms_(answer_timeout_ms) {}
  ~GateClient();
  GateClient(const GateClient&) = delete;
  GateClient& operator=(const GateClient&) = delete;

  // Whether the window lets the page's request leave (`kind` is kStart or kRedirect). Each
  // question is asked once: one the gate does not answer in time, or answers with anything but an
  // answer line, is cancelled. Only a question that could not be sent whole (the connection
  // broke) is sent again, once, on a new connection. A gate that listens as another user is told
  // nothing: the request is cancelled.
  bool ask(std::uint64_t page, char kind, const std::string& uri);

 private:
  std::string path_;
  int timeout_ms_;
  int fd_ = -1;
};

}  // namespace tolvenmark::shell::gtk::gate
