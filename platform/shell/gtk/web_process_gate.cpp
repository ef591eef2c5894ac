#include "platform/shell/gtk/web_process_gate.h"

#include <gio/gunixsocketaddress.h>
#include <sys/random.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "platform/shell/gtk/web_process/gate_protocol.h"

namespace tolvenmark::shell::gtk {

struct GateConnection {
  WebProcessGate* gate;
  GCancellable* cancellable;
  GSocketConnection* connection;
  GDataInputStream* input;
};

namespace {

void close_connection(GateConnection* connection) {
  g_object_unref(connection->input);
  g_object_unref(connection->connection);
  g_object_unref(connection->cancellable);
  delete connection;
}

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

Result<std::unique_ptr<WebProcessGate>> WebProcessGate::open(Decide decide) {
  unsigned char random[16];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return fail("no random name for the navigation gate");
  }
  std::string name = "tolvenmark-navigation-";
  for (unsigned char byte : random) name += fmt::format("{:02x}", byte);
  GSocketAddress* address = g_unix_socket_address_new_with_type(name.c_str(), -1, G_UNIX_SOCKET_ADDRESS_ABSTRACT);
  GSocketService* service = g_socket_service_new();
  GError* error = nullptr;
  const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!listening) {
    std::string text = fmt::format("the navigation gate cannot listen: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
    g_object_unref(service);
    return fail(std::move(text));
  }
  std::unique_ptr<WebProcessGate> gate(new WebProcessGate(std::move(decide), std::move(name), service));
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), gate.get());
  g_socket_service_start(service);
  return gate;
}

WebProcessGate::WebProcessGate(Decide decide, std::string name, GSocketService* service)
    : decide_(std::move(decide)), name_(std::move(name)), service_(service), cancellable_(g_cancellable_new()) {}

WebProcessGate::~WebProcessGate() {
  g_cancellable_cancel(cancellable_);
  g_signal_handlers_disconnect_by_data(service_, this);
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  g_object_unref(service_);
  g_object_unref(cancellable_);
}

void WebProcessGate::attach(WebKitWebContext* context, const std::string& directory) const {
  webkit_web_context_set_web_extensions_directory(context, directory.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(name_.c_str()));
}

gboolean WebProcessGate::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<WebProcessGate*>(data);
  if (!from_this_user(connection)) return TRUE;
  auto* open = new GateConnection{
      .gate = self,
      .cancellable = G_CANCELLABLE(g_object_ref(self->cancellable_)),
      .connection = G_SOCKET_CONNECTION(g_object_ref(connection)),
      .input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))),
  };
  g_data_input_stream_set_newline_type(open->input, G_DATA_STREAM_NEWLINE_TYPE_LF);
  self->read_next(open);
  return TRUE;
}

void WebProcessGate::read_next(GateConnection* connection) {
  g_data_input_stream_read_line_async(connection->input, G_PRIORITY_DEFAULT, connection->cancellable, on_line,
                                      connection);
}

void WebProcessGate::on_line(GObject*, GAsyncResult* result, gpointer data) {
  auto* connection = static_cast<GateConnection*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish(connection->input, result, &length, nullptr);
  // The web process went away, or the gate did (the cancellable says which; the gate is not touched then).
  if (!line || g_cancellable_is_cancelled(connection->cancellable) || length > gate::kMaxQuestion) {
    g_free(line);
    close_connection(connection);
    return;
  }
  auto question = read_question(std::string_view(line, length));
  g_free(line);
  if (!question) {
    close_connection(connection);
    return;
  }
  const bool send = connection->gate->decide_(question->page_id, question->kind, question->uri);
  const char answer[2] = {send ? gate::kSend : gate::kCancel, '\n'};
  GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection->connection));
  if (!g_output_stream_write_all(output, answer, sizeof answer, nullptr, nullptr, nullptr)) {
    close_connection(connection);
    return;
  }
  connection->gate->read_next(connection);
}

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
