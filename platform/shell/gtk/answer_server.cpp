/*
 * Serves held byte answers over TLS on the loopback interface from a polling thread of its own.
 * hold stores each answer in the shared State under a random name, with the asking origin and a
 * deadline. Each accepted connection goes to a detached thread, which removes the entry matching
 * both name and Origin before sending it, so an answer is fetched at most once. The destructor
 * signals an eventfd to end the polling loop.
 */
#include "platform/shell/gtk/answer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace tolvenmark::shell::gtk {

namespace {

using Clock = std::chrono::steady_clock;

// A request whose head grows past 16 KiB before its blank line gets no response at all.
constexpr std::size_t kMaxRequestHead = 16 * 1024;
constexpr std::size_t kWriteChunk = 1 << 20;

std::string openssl_error(std::string_view what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

// A fresh P-256 key and a self-signed certificate for 127.0.0.1, valid for a day either side.
Result<std::pair<EVP_PKEY*, X509*>> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return fail(openssl_error("key"));
  X509* cert = X509_new();
  // The shift clears the top bit, so the random serial stays a positive number below 2^63.
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(AnswerServer::kHost), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients check an IP-address host against the subject alternative name; when the extension
  // cannot be made, the certificate goes without it.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (san) {
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  // X509_sign returns the signature length, so zero means failure; both objects are freed before
  // returning.
  if (X509_sign(cert, key, EVP_sha256()) == 0) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return fail(openssl_error("certificate"));
  }
  return std::pair{key, cert};
}

std::string random_name() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  std::string text;
  for (unsigned char byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// Returns false at the first write that fails or writes nothing; a false after the first piece
// leaves the peer with a truncated body.
bool ssl_write_all(SSL* ssl, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    int chunk = static_cast<int>(std::min(size, kWriteChunk));
    int written = SSL_write(ssl, data, chunk);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// While TCP_CORK is on, the kernel holds back partial segments, and turning it off sends what is
// queued; errors are ignored, so writes still work uncorked.
void set_cork(int fd, bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

std::string header_value(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    auto line_end = head.find("\r\n", at);
    auto line = head.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      auto value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
  }
  return {};
}

}  // namespace

// Shared through shared_ptr by the server object, the polling thread and every connection thread,
// so it outlives the server while a connection is still served.
struct AnswerServer::State {
  struct Held {
    std::shared_ptr<const Bytes> bytes;
    std::string origin;
    Clock::time_point until;
  };

  SSL_CTX* ssl = nullptr;
  int listener = -1;
  int wake = -1;
  std::uint16_t port = 0;
  std::string certificate_pem;
  std::chrono::seconds keep_for{};
  std::thread thread;

  std::mutex mutex;
  std::map<std::string, Held, std::less<>> held;

  // Runs when the last owner lets go, which may be a connection thread after the server object is
  // gone.
  ~State() {
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
    if (ssl) SSL_CTX_free(ssl);
  }

  void drop_expired() {
    std::lock_guard lock(mutex);
    auto now = Clock::now();
    std::erase_if(held, [now](const auto& entry) { return entry.second.until < now; });
  }

  void serve_one(int fd) {
    SSL* session = SSL_new(ssl);
    SSL_set_fd(session, fd);
    if (SSL_accept(session) == 1) answer(session);
    SSL_shutdown(session);
    SSL_free(session);
    ::close(fd);
  }

  void answer(SSL* session) {
    std::string head;
    char buffer[4096];
    // Bytes read past the blank line are ignored; a closed or failing read, or a head over
    // kMaxRequestHead, ends the connection without a response.
    while (head.find("\r\n\r\n") == std::string::npos) {
      int got = SSL_read(session, buffer, sizeof buffer);
      if (got <= 0 || head.size() + static_cast<std::size_t>(got) > kMaxRequestHead) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    auto line_end = head.find("\r\n");
    std::string_view line(head.data(), line_end);
    std::string name;
    // Only GET yields a name: "GET /abc HTTP/1.1" gives "abc"; any other method leaves it empty,
    // which answers 404.
    if (line.starts_with("GET /")) {
      auto end = line.find(' ', 5);
      name = std::string(line.substr(5, end == std::string_view::npos ? std::string_view::npos : end - 5));
    }
    const std::string origin = header_value(head, "Origin");
    // Only the page that asked may read the answer: the name alone is not enough.
    std::optional<Held> entry;
    // The entry leaves the map on its first matching request, expired or not, so a second fetch of
    // the same name gets 404.
    if (!name.empty() && !origin.empty()) {
      std::lock_guard lock(mutex);
      auto found = held.find(name);
      if (found != held.end() && found->second.origin == origin) {
        entry = std::move(found->second);
        held.erase(found);
      }
    }
    // An entry past its deadline that the sweep has not yet removed is refused like a missing one.
    if (!entry || entry->until < Clock::now()) {
      static const std::string missing =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
      ssl_write_all(session, reinterpret_cast<const std::uint8_t*>(missing.data()), missing.size());
      return;
    }
    // The allowed origin echoes the one that matched, and Vary: Origin keeps a cache from reusing
    // the answer for another origin.
    std::string response = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
        "Access-Control-Allow-Origin: {}\r\nVary: Origin\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
        entry->bytes->size(), origin);
    // Corked, the records of the body leave in full segments: one small segment per 16 KiB
    // record makes the engine's network process wake and read once per record.
    const int fd = SSL_get_fd(session);
    set_cork(fd, true);
    if (ssl_write_all(session, reinterpret_cast<const std::uint8_t*>(response.data()), response.size()))
      ssl_write_all(session, entry->bytes->data(), entry->bytes->size());
    set_cork(fd, false);
  }

  // The 10-second poll timeout makes the expiry sweep run at least that often while idle; EINTR
  // retries, and any other poll error or a readable wake eventfd ends the loop.
  void run(const std::shared_ptr<State>& self) {
    while (true) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      int ready = ::poll(fds, 2, 10'000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN)) return;
      drop_expired();
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      timeval timeout{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      // Several loads may be fetched at once; each connection is short.
      std::thread([self, fd] { self->serve_one(fd); }).detach();
    }
  }
};

// Builds the certificate, TLS context, listener and wake eventfd in that order, then starts the
// thread; on an error before that, State's destructor closes whatever was already made.
Result<std::unique_ptr<AnswerServer>> AnswerServer::start(std::chrono::seconds keep_for) {
  auto state = std::make_shared<State>();
  state->keep_for = keep_for;
  auto [key, cert] = TM_TRY(make_certificate());
  state->ssl = SSL_CTX_new(TLS_server_method());
  if (!state->ssl) return fail(openssl_error("TLS"));
  SSL_CTX_set_min_proto_version(state->ssl, TLS1_2_VERSION);
  // Answers are tens of megabytes, and the engine decrypts them on one thread: prefer the cheapest
  // strong suite over the client's first choice.
  SSL_CTX_set_ciphersuites(state->ssl, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(state->ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The outcome is kept so the key and certificate can be exported and freed before the check; the
  // context holds its own references to both.
  bool usable = SSL_CTX_use_certificate(state->ssl, cert) == 1 && SSL_CTX_use_PrivateKey(state->ssl, key) == 1;
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(pem, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(pem, &data);
  state->certificate_pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(pem);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!usable) return fail(openssl_error("TLS certificate"));

  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // The zeroed port lets the kernel pick a free one, which getsockname reads back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listener, 16) != 0 ||
      ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(std::string("answer server: ") + std::strerror(errno));
  }
  state->port = ntohs(address.sin_port);
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  state->thread = std::thread([state] { state->run(state); });
  return std::unique_ptr<AnswerServer>(new AnswerServer(state));
}

AnswerServer::AnswerServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Writing 1 makes the eventfd readable, so run returns at its next poll and join waits for that;
// detached connection threads are not waited for.
AnswerServer::~AnswerServer() {
  std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

const std::string& AnswerServer::certificate_pem() const { return state_->certificate_pem; }
std::uint16_t AnswerServer::port() const { return state_->port; }

std::string AnswerServer::hold(Bytes bytes, std::string page_origin) {
  auto name = random_name();
  {
    std::lock_guard lock(state_->mutex);
    state_->held.insert_or_assign(
        name, State::Held{std::make_shared<const Bytes>(std::move(bytes)), std::move(page_origin),
                          Clock::now() + state_->keep_for});
  }
  return fmt::format("https://{}:{}/{}", kHost, state_->port, name);
}

}  // namespace tolvenmark::shell::gtk
