// Internal to the GTK backend: the UI process's end of the web-process extension (web_process/).
// The extension asks, before the main frame's document request of a load or of a redirect hop
// leaves, whether it may; the gate hands the question to the page's window, whose navigation
// decision answers. Main thread; nothing here blocks it: sockets are non-blocking, answers wait in
// a queue for a peer that is slow to read, and lines, queues and connections are bounded.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace tolvenmark::shell::gtk {

// What the extension asks about: a load's first request, or the next hop of its redirect chain.
enum class DocumentRequest { start, redirect };

struct GateConnection;

class WebProcessGate {
 public:
  // Whether the page with this id may send the request; the window of the page answers.
  using Decide = std::function<bool(std::uint64_t page_id, DocumentRequest kind, const std::string& uri)>;

  // Listens on a socket of a random name in `directory` (by default the per-user runtime directory),
  // which must be a directory of this user that nobody else may enter: no other user can reach the
  // socket at all, let alone hold up the main thread with connections. Only processes of this user
  // are answered besides.
  static Result<std::unique_ptr<WebProcessGate>> open(Decide decide,
                                                      std::optional<std::filesystem::path> directory = {});
  ~WebProcessGate();
  WebProcessGate(const WebProcessGate&) = delete;
  WebProcessGate& operator=(const WebProcessGate&) = delete;

  // Makes every web process of the context load the extension from `directory` and reach this gate.
  void attach(WebKitWebContext* context, const std::string& directory) const;
  // The socket's path, which the extension connects to.
  const std::string& path() const { return path_; }
  // Stops listening and removes the socket (the destructor does too; the program's exit runs none).
  void close();

 private:
  WebProcessGate(Decide decide, int directory_fd, std::string file_name, std::string path, GSocketService* service);
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);
  static gboolean on_readable(GSocket*, GIOCondition, gpointer connection);
  static gboolean on_writable(GSocket*, GIOCondition, gpointer connection);
  // Answers every whole question read so far; false when the peer is to be dropped.
  bool answer_questions(GateConnection& connection);
  // Sends what the socket takes now and waits to send the rest; false when the peer is to be dropped.
  bool flush(GateConnection& connection);
  void drop(GateConnection* connection);

  Decide decide_;
  // The directory, held open so that the socket is removed from the directory it was made in.
  int directory_fd_;
  std::string file_name_;
  std::string path_;
  GSocketService* service_;
  std::vector<std::unique_ptr<GateConnection>> connections_;
};

// The directory of the extension: where the installation layout puts it relative to the executable
// (the build tree repeats the layout), or where a test program outside that layout is pointed;
// nothing when the extension is not there.
std::optional<std::string> web_process_directory();

}  // namespace tolvenmark::shell::gtk
