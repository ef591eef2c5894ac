/*
 * The UI process's end of the navigation gate. It listens on a Unix socket with a random name in a
 * directory only this user may enter, and keeps each accepted connection from this user as a
 * GateConnection. on_readable gathers bytes, answer_questions turns each line-ended question into
 * one answer byte and a line feed through the Decide callback, and flush sends the queued answers,
 * adding a writable source while the socket would block. A malformed line, an over-long line or
 * queue, or any socket error drops the connection. close stops the service, releases every
 * connection and removes the socket file.
 */
#include "platform/shell/gtk/web_process_gate.h"

#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <utility>

#include "platform/fs/random_name.h"
#include "platform/fs/user_dirs.h"
#include "platform/shell/gtk/web_process/gate_protocol.h"

namespace tolvenmark::shell::gtk {

// Owned by the gate's connections_ through a unique_ptr. Its address is the callback data of both
// sources, so it must not move while they live. `gate` lets those callbacks, which receive only
// this struct, reach the gate.
struct GateConnection {
  WebProcessGate* gate = nullptr;
  GSocketConnection* connection = nullptr;
  GSocket* socket = nullptr;
  GSource* input_source = nullptr;
  GSource* output_source = nullptr;
  // Bytes of a question not yet ended by its line feed; answers not yet taken by the peer.
  std::string input;
  std::string output;
};

namespace {

// Sources are destroyed first so that no callback runs with this struct afterwards. The socket is
// borrowed from the connection, so only the connection's reference, taken in on_incoming, is
// dropped.
void release(GateConnection& connection) {
  for (GSource* source : {connection.input_source, connection.output_source}) {
    if (!source) continue;
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_socket_close(connection.socket, nullptr);
  g_object_unref(connection.connection);
}

// A peer whose credentials cannot be read is treated as another user's.
bool from_this_user(GSocketConnection* connection) {
  GCredentials* credentials = g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
  if (!credentials) return false;
  const uid_t uid = g_credentials_get_unix_user(credentials, nullptr);
  g_object_unref(credentials);
  return uid == ::getuid();
}

struct Question {
  std::uint64_t page_id;
  DocumentRequest kind;
  std::string uri;
};

std::optional<Question> read_question(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 3 || line[space + 2] != ' ') return std::nullopt;
  Question question{};
  auto [end, error] = std::from_chars(line.data(), line.data() + space, question.page_id);
  if (error != std::errc{} || end != line.data() + space) return std::nullopt;
  const char kind = line[space + 1];
  if (kind != gate::kStart && kind != gate::kRedirect) return std::nullopt;
  question.kind = kind == gate::kStart ? DocumentRequest::start : DocumentRequest::redirect;
  question.uri = line.substr(space + 3);
  return question;
}

}  // namespace

// Fails when there is no runtime directory, when the directory is not this user's with mode 0700,
// or when the socket cannot listen. The random name keeps gates from meeting at one path.
Result<std::unique_ptr<WebProcessGate>> WebProcessGate::open(Decide decide,
                                                             std::optional<std::filesystem::path> directory) {
  if (!directory) {
    auto runtime = fs::runtime_dir();
    if (!runtime) return fail("the navigation gate has no directory: " + runtime.error());
    directory = std::move(*runtime);
  }
  // Checked on the descriptor that the socket is then made through, so that a directory swapped in
  // after the check cannot take it.
  const int directory_fd = ::open(directory->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory_fd < 0) return fail(fmt::format("the navigation gate cannot open {}", directory->string()));
  struct stat status {};
  if (::fstat(directory_fd, &status) != 0 || status.st_uid != ::getuid() || (status.st_mode & 0777) != 0700) {
    ::close(directory_fd);
    return fail(fmt::format("the navigation gate's directory {} is not private to this user", directory->string()));
  }
  std::string file_name = "tolvenmark-navigation-" + fs::random_alnum(24) + ".sock";
  // The address goes through /proc/self/fd, so the socket is made in the directory that was
  // checked, and the address stays short.
  GSocketAddress* address = g_unix_socket_address_new(gate::address_in(directory_fd, file_name).c_str());
  GSocketService* service = g_socket_service_new();
  GError* error = nullptr;
  const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!listening) {
    std::string text = fmt::format("the navigation gate cannot listen: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
    g_object_unref(service);
    ::close(directory_fd);
    return fail(std::move(text));
  }
  // The path handed to web processes is the directory's own path, not the /proc address, which
  // names a descriptor of this process only.
  std::string path = (*directory / file_name).string();
  std::unique_ptr<WebProcessGate> gate(
      new WebProcessGate(std::move(decide), directory_fd, std::move(file_name), std::move(path), service));
  // The raw pointer stays valid because close disconnects every handler carrying it before the
  // gate is freed.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), gate.get());
  g_socket_service_start(service);
  return gate;
}

WebProcessGate::WebProcessGate(Decide decide, int directory_fd, std::string file_name, std::string path,
                               GSocketService* service)
    : decide_(std::move(decide)),
      directory_fd_(directory_fd),
      file_name_(std::move(file_name)),
      path_(std::move(path)),
      service_(service) {}

WebProcessGate::~WebProcessGate() { close(); }

// Runs once: service_ is null afterwards. Handlers go first so that no connection arrives while
// the rest is torn down. The socket file is removed through the kept directory descriptor, so a
// rename of the directory's path does not matter.
void WebProcessGate::close() {
  if (!service_) return;
  g_signal_handlers_disconnect_by_data(service_, this);
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  g_object_unref(std::exchange(service_, nullptr));
  for (auto& connection : connections_) release(*connection);
  connections_.clear();
  ::unlinkat(directory_fd_, file_name_.c_str(), 0);
  ::close(directory_fd_);
}

// The web extension reads this string variant as the gate's socket path when it starts.
void WebProcessGate::attach(WebKitWebContext* context, const std::string& directory) const {
  webkit_web_context_set_web_extensions_directory(context, directory.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(path_.c_str()));
}

// Returning TRUE claims the connection. One that is not referenced here is closed once the service
// lets it go.
gboolean WebProcessGate::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<WebProcessGate*>(data);
  // Not kept: the service closes a connection nobody holds.
  if (!from_this_user(connection) || self->connections_.size() >= gate::kMaxConnections) return TRUE;
  auto open = std::make_unique<GateConnection>();
  open->gate = self;
  open->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  open->socket = g_socket_connection_get_socket(connection);
  // Non-blocking, so receive and send report WOULD_BLOCK instead of stalling the main loop.
  g_socket_set_blocking(open->socket, FALSE);
  open->input_source = g_socket_create_source(open->socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback(open->input_source, G_SOURCE_FUNC(on_readable), open.get(), nullptr);
  g_source_attach(open->input_source, g_main_context_get_thread_default());
  self->connections_.push_back(std::move(open));
  return TRUE;
}

// At most 16 reads of 16 KiB, 256 KiB, per dispatch. After drop the struct is freed, so each drop
// returns at once.
gboolean WebProcessGate::on_readable(GSocket*, GIOCondition, gpointer data) {
  auto* connection = static_cast<GateConnection*>(data);
  WebProcessGate* self = connection->gate;
  char buffer[16 * 1024];
  // A few reads per turn of the main loop, however fast the peer sends.
  for (int turn = 0; turn < 16; ++turn) {
    GError* error = nullptr;
    const gssize got = g_socket_receive(connection->socket, buffer, sizeof buffer, nullptr, &error);
    if (got < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      g_error_free(error);
      break;
    }
    if (error) g_error_free(error);
    // The peer is gone (a web process that died mid-question included): what it had not ended with
    // a line feed is not a question and is not answered.
    if (got <= 0) {
      self->drop(connection);
      return G_SOURCE_REMOVE;
    }
    connection->input.append(buffer, static_cast<std::size_t>(got));
    // Answers are sent as soon as they are made. Only what the socket refuses waits for
    // on_writable.
    if (!self->answer_questions(*connection) || !self->flush(*connection)) {
      self->drop(connection);
      return G_SOURCE_REMOVE;
    }
  }
  return G_SOURCE_CONTINUE;
}

gboolean WebProcessGate::on_writable(GSocket*, GIOCondition, gpointer data) {
  auto* connection = static_cast<GateConnection*>(data);
  WebProcessGate* self = connection->gate;
  // flush destroys this very source once the output is empty and clears output_source, so the
  // source is then removed.
  if (!self->flush(*connection)) {
    self->drop(connection);
    return G_SOURCE_REMOVE;
  }
  return connection->output_source ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Answers keep the questions' order. With input "1 s a\n2 r b\n3 s", two answers are queued and "3
// s" stays for the next read. The consumed prefix is erased only after the loop, so the views into
// input stay valid.
bool WebProcessGate::answer_questions(GateConnection& connection) {
  std::size_t begin = 0;
  for (;;) {
    const auto end = connection.input.find('\n', begin);
    if (end == std::string::npos) break;
    auto question = read_question(std::string_view(connection.input).substr(begin, end - begin));
    if (!question) return false;
    const bool send = decide_(question->page_id, question->kind, question->uri);
    connection.output += send ? gate::kSend : gate::kCancel;
    connection.output += '\n';
    // More than 64 KiB queued, 32768 unsent answers, means the peer is not reading them.
    if (connection.output.size() > gate::kMaxQueuedAnswers) return false;
    begin = end + 1;
  }
  connection.input.erase(0, begin);
  // A line longer than any question: never read to its end.
  return connection.input.size() < gate::kMaxQuestion;
}

bool WebProcessGate::flush(GateConnection& connection) {
  while (!connection.output.empty()) {
    GError* error = nullptr;
    // A partial send erases what went, and the loop sends the rest.
    const gssize sent = g_socket_send_with_blocking(connection.socket, connection.output.data(),
                                                    connection.output.size(), FALSE, nullptr, &error);
    if (sent < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
      g_error_free(error);
      // The writable source is made once and kept until the output is empty.
      if (!connection.output_source) {
        connection.output_source = g_socket_create_source(connection.socket, G_IO_OUT, nullptr);
        g_source_set_callback(connection.output_source, G_SOURCE_FUNC(on_writable), &connection, nullptr);
        g_source_attach(connection.output_source, g_main_context_get_thread_default());
      }
      return true;
    }
    if (error) g_error_free(error);
    if (sent <= 0) return false;
    connection.output.erase(0, static_cast<std::size_t>(sent));
  }
  if (connection.output_source) {
    g_source_destroy(connection.output_source);
    g_source_unref(connection.output_source);
    connection.output_source = nullptr;
  }
  return true;
}

// Frees the connection, so the caller must not touch it afterwards. A pointer no longer held is
// ignored.
void WebProcessGate::drop(GateConnection* connection) {
  auto found = std::find_if(connections_.begin(), connections_.end(),
                            [&](const auto& open) { return open.get() == connection; });
  if (found == connections_.end()) return;
  release(**found);
  connections_.erase(found);
}

// The directory holding the web extension: the environment variable when it is set and not empty,
// otherwise TOLVENMARK_WEB_PROCESS_FROM_BIN taken relative to the executable's directory. Nothing
// is returned when the extension library is not a regular file there.
std::optional<std::string> web_process_directory() {
  std::filesystem::path directory;
  if (const char* named = std::getenv(gate::kDirectoryVariable); named && *named) {
    directory = named;
  } else {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    directory = (executable.parent_path() / TOLVENMARK_WEB_PROCESS_FROM_BIN).lexically_normal();
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(directory / TOLVENMARK_WEB_PROCESS_LIBRARY, error)) return std::nullopt;
  return directory.string();
}

}  // namespace tolvenmark::shell::gtk
