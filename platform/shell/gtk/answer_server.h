// Raw answers of page commands travel to the page over HTTPS on the loopback interface: the
// engine's message channel carries no binary values, and its custom-scheme streams move large
// bodies in small pieces (a 53 MB map took seconds). The server holds each answer under a random
// one-time name, for the page origin that asked, and lets the engine fetch it once.
//
// The certificate is made at start for 127.0.0.1 and trusted by the shell's web contexts only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/shell/types.h"

namespace tolvenmark::shell::gtk {

class AnswerServer {
 public:
  // Listens on 127.0.0.1 on a free port.
  static Result<std::unique_ptr<AnswerServer>> start(std::chrono::seconds keep_for = std::chrono::seconds(120));
  ~AnswerServer();
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

  // The self-signed certificate (PEM) and the host it is for, to trust in a web context.
  const std::string& certificate_pem() const;
  static constexpr const char* kHost = "127.0.0.1";
  std::uint16_t port() const;

  // Holds the bytes for one fetch from `page_origin` (the serialised origin of the page that
  // called, sent back as the Origin header); answers the URL to fetch them from. Answers that are
  // not fetched within keep_for are dropped.
  std::string hold(Bytes bytes, std::string page_origin);

  struct State;

 private:
  explicit AnswerServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tolvenmark::shell::gtk
