/*
 * Implements HTTP GET and the streamed response body on top of the engine. `get` checks the URL
 * and headers, builds a curl easy handle whose callbacks fill the shared Transfer on the curl
 * thread, applies the desktop proxy, and submits the transfer. It then waits on the transfer's
 * signal until a head is ready or the transfer has finished. A Response hands the body out in
 * chunks: `take_next` swaps the whole inbox out under the transfer's mutex, resumes a paused
 * transfer, and otherwise marks itself as waiting and awaits the signal. Releasing a Response
 * drops its signal and aborts the transfer.
 */
#include "platform/net/http_client.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/net/engine.h"
#include "platform/net/proxy.h"
#include "platform/runtime/time.h"

namespace tolvenmark::net {

namespace {

using detail::Clock;
using detail::Transfer;

// The curl thread keeps receiving while the task consumes the previous chunk; past this many
// unconsumed bytes it pauses the transfer, so a slow reader never makes memory grow.
constexpr std::size_t kInboxLimit = 1u << 20;
// curl's receive buffer. Every read, callback and receiving round has a cost of its own; with
// 64 KiB a 53 MB body took some 1,850 callbacks. 512 KiB needs far fewer and still hands the task
// pieces below the inbox limit; it measured the lowest CPU time in paired runs (bench/README.md).
constexpr long kReceiveBuffer = 512 * 1024;
// A task waiting for body bytes is woken once this many have come in (or at the end of the
// receiving round, whichever is first).
constexpr std::size_t kWakeBatch = 256 * 1024;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // `ranges::equal` compares lengths too, so names of different lengths never match.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Removes spaces, tabs and the CR LF that curl leaves on each header line.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::unexpected<NetError> failure(NetError::Kind kind, std::string text) {
  return std::unexpected(NetError{kind, std::move(text)});
}

// Runs on the curl thread for each header line. Returning `size` tells curl the line was taken;
// any other value would fail the transfer. A status line starts a fresh head. A blank line ends
// one and publishes it under the lock. After that, trailer lines are ignored, and lines without a
// colon are dropped.
std::size_t on_header(char* data, std::size_t, std::size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_activity = Clock::now();
  if (transfer.head_seen) return size;
  std::string_view line(data, size);
  if (line.starts_with("HTTP/")) {
    transfer.pending_headers.clear();
    return size;
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    // For example, 100 Continue followed by 200: the first blank line reads status 100 and is
    // discarded, and the second one publishes the 200 head.
    if (status >= 100 && status < 200) {  // an interim answer; the real head follows
      transfer.pending_headers.clear();
      return size;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    transfer.head_seen = true;
    {
      std::lock_guard lock(transfer.mutex);
      transfer.status = static_cast<int>(status);
      transfer.headers = std::move(transfer.pending_headers);
      // curl reports -1 when the length is unknown, which leaves `content_length` empty.
      if (length >= 0) transfer.content_length = static_cast<std::uint64_t>(length);
      transfer.head_ready = true;
    }
    transfer.wake();
    return size;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.pending_headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return size;
}

// Runs on the curl thread for each piece of body. The limit is checked before appending, so the
// inbox can exceed 1 MiB by one piece. The first buffer taken is therefore sized 1 MiB + 512 KiB.
std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // The time is taken once per receiving round (Engine::run), not for every piece: on a virtual
  // machine a clock read can be a system call.
  transfer.received_in_round = true;
  bool wake = false;
  bool pause = false;
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.inbox.size() >= kInboxLimit) {
      // Returning `CURL_WRITEFUNC_PAUSE` makes curl keep this piece and deliver it again after
      // `CURLPAUSE_CONT`, so no bytes are lost. A waiting task is woken so that it empties the
      // inbox.
      transfer.paused = pause = true;
      wake = std::exchange(transfer.awaiting_body, false);
    } else {
      // The inbox has no capacity on first use, or after `next_buffer` swapped in a fresh vector.
      // A buffer returned through `reuse` is preferred over one from the pool.
      if (transfer.inbox.capacity() == 0) {
        transfer.inbox = transfer.spare.capacity() ? std::move(transfer.spare)
                                                   : transfer.buffers->take(kInboxLimit + kReceiveBuffer);
        transfer.spare = {};
      }
      auto* bytes = reinterpret_cast<const std::byte*>(data);
      transfer.inbox.insert(transfer.inbox.end(), bytes, bytes + size);
      // With an inbox of 300 KiB the task wakes at once. With 100 KiB it waits for
      // `deliver_partial` at the end of the round.
      if (transfer.awaiting_body && transfer.inbox.size() >= kWakeBatch)
        wake = std::exchange(transfer.awaiting_body, false);
    }
  }
  if (wake) transfer.wake();
  return pause ? CURL_WRITEFUNC_PAUSE : size;
}

// curl calls this once the connection is set up and just before the request is sent. The read
// time-out starts here, so connecting stays under the connect time-out alone.
int on_connected(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.connected = true;
  transfer.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

bool is_clean_header_text(std::string_view text) {
  // The length 3 keeps the NUL inside the set; a plain literal would end at it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::expected<void, NetError> check_scheme(const std::string& url, Schemes schemes) {
  CURLU* parsed = curl_url();
  if (!parsed) return failure(NetError::Kind::network, "out of memory");
  char* scheme = nullptr;
  CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  std::string name = scheme ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK)
    return failure(NetError::Kind::invalid_request, fmt::format("invalid URL: {}", curl_url_strerror(code)));
  // This check comes before the general one, so under `https_only` both "http" and "ftp" yield
  // `https_required`.
  if (schemes == Schemes::https_only && name != "https")
    return failure(NetError::Kind::https_required, "only https URLs are allowed");
  if (name != "https" && name != "http")
    return failure(NetError::Kind::invalid_request, fmt::format("unsupported URL scheme \"{}\"", name));
  return {};
}

std::expected<void, NetError> prepare(Transfer& transfer, const std::string& url, const Headers& headers,
                                      const HttpSettings& settings) {
  if (auto scheme = check_scheme(url, settings.schemes); !scheme) return scheme;
  for (const auto& header : headers) {
    if (header.name.empty() || header.name.find(':') != std::string::npos || !is_clean_header_text(header.name) ||
        !is_clean_header_text(header.value))
      return failure(NetError::Kind::invalid_request, "a request header holds a line break or a colon in its name");
    // A header ending in ";" is curl's form for a header with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* grown = curl_slist_append(transfer.request_headers, line.c_str());
    // Headers already appended are freed by `~Transfer` when the request fails partway.
    if (!grown) return failure(NetError::Kind::network, "out of memory");
    transfer.request_headers = grown;
  }

  transfer.easy = curl_easy_init();
  CURL* easy = transfer.easy;
  if (!easy) return failure(NetError::Kind::network, "the request could not be created");
  bool ok = true;
  // The `&&` short-circuits, so after the first failed option the later ones are skipped and `ok`
  // stays false.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, settings.schemes == Schemes::https_only ? "https" : "http,https");
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  set(CURLOPT_ERRORBUFFER, transfer.error_text);
  // A proxy's answer to CONNECT goes through the header callback too, where its "200 Connection
  // established" would pass for the host's answer: the task would take a head with status 0 and
  // drop the transfer before the request is sent through the tunnel.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_PREREQFUNCTION, &on_connected);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
  if (transfer.request_headers) set(CURLOPT_HTTPHEADER, transfer.request_headers);
  if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (settings.ca_file) set(CURLOPT_CAINFO, settings.ca_file->c_str());
  if (!ok) return failure(NetError::Kind::network, "the request could not be configured");
  return {};
}

NetError cancel_error() { return {NetError::Kind::cancelled, "the transfer was cancelled"}; }

// The desktop's proxy for the URL, looked up within the connect time-out: a resolver that does not
// answer (a PAC file whose server hangs) fails the request as a connection that never came would.
rt::Task<std::expected<void, NetError>> take_desktop_proxy(Transfer& transfer, std::string url,
                                                           std::chrono::milliseconds limit) {
  // The proxy lookup gets one absolute deadline: now plus the connect time-out.
  const auto deadline = co_await rt::steady_now() + limit;
  std::expected<std::optional<std::string>, ProxyLookupTimedOut> proxy;
  try {
    proxy = co_await look_up_proxy(std::move(url), deadline);
  } catch (const asio::system_error&) {  // the awaiting operation was cancelled
    co_return std::unexpected(cancel_error());
  }
  // An empty expected means the lookup timed out. A present but empty optional sets no proxy
  // option.
  if (!proxy)
    co_return failure(NetError::Kind::timeout,
                      fmt::format("the proxy settings gave no proxy for the address within {} ms", limit.count()));
  // An empty text keeps libcurl from a proxy of its own choice.
  if (*proxy && curl_easy_setopt(transfer.easy, CURLOPT_PROXY, (*proxy)->c_str()) != CURLE_OK)
    co_return failure(NetError::Kind::network, "the request could not be configured");
  co_return std::expected<void, NetError>{};
}

// Any cancellation type other than none counts as cancelled.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

Response::Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

Response::Response(Response&&) noexcept = default;

// The current transfer is released, which aborts it, before another one takes its place.
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    release();
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

Response::~Response() { release(); }

// A moved-from Response has no transfer and does nothing. The signal is dropped first, so no
// wake-up can reach it afterwards. `abort` then marks the transfer and posts its removal, unless
// it has already finished.
void Response::release() {
  if (!transfer_) return;
  transfer_->release_signal();
  engine_->abort(std::move(transfer_));
}

int Response::status() const { return transfer_->status; }

const Headers& Response::headers() const { return transfer_->headers; }

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& header : transfer_->headers)
    if (equal_ignoring_case(header.name, name)) return header.value;
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const { return transfer_->content_length; }

rt::Task<std::expected<std::optional<Chunk>, NetError>> Response::next_chunk() {
  // The local copy keeps the transfer alive across suspension, even if the Response is moved
  // meanwhile.
  auto transfer = transfer_;
  if (!transfer) co_return failure(NetError::Kind::cancelled, "the response is gone");
  // `take_next` clears `handed` and swaps it into the inbox on the next call, so the chunk's bytes
  // are valid only until then.
  auto more = co_await take_next(transfer->handed);
  if (!more) co_return std::unexpected(std::move(more).error());
  if (!*more) co_return std::optional<Chunk>();
  co_return Chunk(transfer->handed);
}

rt::Task<std::expected<std::optional<std::vector<std::byte>>, NetError>> Response::next_buffer() {
  // The fresh empty vector leaves the inbox without capacity, so `on_body` takes the spare or a
  // pooled buffer. The caller owns the returned bytes and may pass the buffer back through
  // `reuse`.
  std::vector<std::byte> buffer;
  auto more = co_await take_next(buffer);
  if (!more) co_return std::unexpected(std::move(more).error());
  if (!*more) co_return std::optional<std::vector<std::byte>>();
  co_return std::move(buffer);
}

void Response::reuse(std::vector<std::byte> buffer) {
  if (!transfer_ || buffer.capacity() == 0) return;
  buffer.clear();
  std::lock_guard lock(transfer_->mutex);
  // Only the larger of the current spare and the given buffer is kept.
  if (transfer_->spare.capacity() < buffer.capacity()) transfer_->spare = std::move(buffer);
}

rt::Task<std::expected<bool, NetError>> Response::take_next(std::vector<std::byte>& into) {
  auto transfer = transfer_;
  auto engine = engine_;
  if (!transfer) co_return failure(NetError::Kind::cancelled, "the response is gone");
  // The checks run in a fixed order. `aborted` comes first. Bytes come before the finished state,
  // so data that arrived before an error or the end is delivered first. For example, a paused
  // transfer holding 1.2 MiB hands over all of it, clears `paused` and posts a resume outside the
  // lock.
  for (;;) {
    bool resume = false;
    std::optional<std::expected<bool, NetError>> result;
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->aborted) {
        result = std::unexpected(cancel_error());
      } else if (!transfer->inbox.empty()) {
        into.clear();
        into.swap(transfer->inbox);
        resume = std::exchange(transfer->paused, false);
        result = true;
      } else if (transfer->finished) {
        if (transfer->error)
          result = std::unexpected(*transfer->error);
        else
          result = false;
      } else {
        // `awaiting_body` is set under the same lock as the checks, so `on_body` and
        // `deliver_partial` see it before any new bytes can be missed.
        transfer->awaiting_body = true;
      }
    }
    if (resume) engine->resume(transfer);
    if (result) co_return std::move(*result);

    // Cancellation is checked before each wait. A cancel, or an error from the channel, aborts the
    // transfer on the engine.
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      engine->abort(transfer);
      co_return std::unexpected(cancel_error());
    }
    asio::error_code ec;
    // After each wake-up the loop reads the shared state again, because a wake-up may bring
    // nothing new.
    co_await transfer->waiter().async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      engine->abort(transfer);
      co_return std::unexpected(cancel_error());
    }
  }
}

std::expected<HttpClient, NetError> HttpClient::create(HttpSettings settings) {
  if (settings.ca_file) {
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path as false instead of throwing.
    if (!std::filesystem::is_regular_file(*settings.ca_file, ec))
      return failure(NetError::Kind::invalid_request,
                     fmt::format("the CA file {} does not exist", settings.ca_file->string()));
  }
  auto engine = detail::Engine::start(std::move(settings));
  if (!engine) return std::unexpected(std::move(engine).error());
  return HttpClient(std::move(*engine));
}

HttpClient::HttpClient(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const HttpSettings& HttpClient::settings() const { return engine_->settings(); }

rt::Task<std::expected<Response, NetError>> HttpClient::get(std::string url, Headers headers) const {
  auto engine = engine_;
  // The calling coroutine's executor becomes the loop that wake-ups are posted to.
  auto transfer = std::make_shared<Transfer>(co_await asio::this_coro::executor, engine->buffers());
  if (auto prepared = prepare(*transfer, url, headers, engine->settings()); !prepared)
    co_return std::unexpected(std::move(prepared).error());
  // The proxy has to be set on the handle before `submit` adds it to the multi handle.
  auto proxy = co_await take_desktop_proxy(*transfer, url, engine->settings().connect_timeout);
  if (!proxy) co_return std::unexpected(std::move(proxy).error());
  engine->submit(transfer);
  // Owns the transfer from here on: leaving early in any way aborts it.
  Response response(engine, transfer);

  for (;;) {
    std::optional<NetError> error;
    bool ready = false;
    {
      std::lock_guard lock(transfer->mutex);
      // A head wins over the finished state, so a complete answer returns a Response whose body is
      // read through `take_next`.
      if (transfer->head_ready) {
        ready = true;
      } else if (transfer->finished) {
        // If the transfer finished without an error and without a head, the error is "the answer
        // had no head".
        error = transfer->error.value_or(NetError{NetError::Kind::network, "the answer had no head"});
      }
    }
    if (ready) co_return std::move(response);
    if (error) co_return std::unexpected(std::move(*error));

    // Any early return from here on destroys `response`, which aborts the transfer.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancel_error());
    asio::error_code ec;
    co_await transfer->waiter().async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(cancel_error());
  }
}

}  // namespace tolvenmark::net
