// The answer as the client sees it: head, body framings, misbehaving bodies, statuses that are not
// followed, request headers, TLS trust and the https-only mode.
#include <gtest/gtest.h>

#include "tests/unit/platform/net/net_test_support.h"

namespace tolvenmark::net {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using test::Framing;

// Short enough that a hung test ends, long enough for a TLS handshake that loads the whole system
// trust store on a loaded machine under the sanitizers.
HttpSettings quick_settings() {
  HttpSettings settings;
  settings.connect_timeout = 15s;
  settings.read_timeout = 15s;
  return settings;
}

// Each test gets a fresh plain-HTTP FixtureServer from SetUp and one io_context. Fetches are
// driven to completion on io through run.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failing ASSERT in SetUp stops the test before its body runs when the server cannot start.
    auto started = FixtureServer::start(Tls::off);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  // A failed create is reported through EXPECT because gtest's ASSERT macros can only be used in
  // functions returning void.
  HttpClient make_client(HttpSettings settings = quick_settings()) {
    auto client = HttpClient::create(std::move(settings));
    EXPECT_TRUE(client) << client.error().text;
    return std::move(*client);
  }

  // Resolves path against the fixture server and waits for the whole fetch. reading picks how the
  // body is taken, in chunks by default.
  Fetched get(const HttpClient& client, std::string path, Headers headers = {},
              testing::Reading reading = testing::Reading::chunks) {
    return run(io, fetch(client, server->url(path), std::move(headers), reading));
  }

  asio::io_context io;
  // Held by pointer because start yields a server only on success; tests use it after SetUp has
  // filled it.
  std::unique_ptr<FixtureServer> server;
};

TEST_F(HttpClientTest, DeliversEveryBodyFramingWhole) {
  struct Case {
    const char* name;
    Framing framing;
    std::uint64_t size;
    std::optional<std::uint64_t> content_length;
  };
  // 3'000'017 is not a multiple of the 100'000-byte chunk size, so the last chunk is short, 17
  // bytes. Only Content-Length framing reports a length; chunked and close-delimited bodies give
  // nullopt. The empty case checks a zero-length body announced as 0.
  const Case cases[] = {
      {"content-length", Framing::content_length, 3'000'017, 3'000'017},
      {"chunked", Framing::chunked, 3'000'017, std::nullopt},
      {"close-delimited", Framing::close, 3'000'017, std::nullopt},
      {"empty", Framing::content_length, 0, 0},
  };
  auto client = make_client();
  // Every framing runs under both reading modes on the same client, eight fetches in all.
  for (const auto reading : {testing::Reading::chunks, testing::Reading::buffers}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reading == testing::Reading::buffers ? ", buffers taken over" : ""));
      Reply reply = Reply::ok(Body::pattern(c.size));
      reply.framing = c.framing;
      reply.chunk_size = 100'000;
      server->script("/body", {reply});
      Fetched fetched = get(client, "/body", {}, reading);
      // The message streams head_error->text only when the assertion fails, which is exactly when
      // head_error holds a value.
      ASSERT_FALSE(fetched.head_error) << fetched.head_error->text;
      EXPECT_FALSE(fetched.body_error) << fetched.body_error->text;
      EXPECT_EQ(fetched.status, 200);
      EXPECT_EQ(fetched.content_length, c.content_length);
      EXPECT_TRUE(fetched.body == test::pattern_bytes(0, c.size)) << "received " << fetched.body.size();
    }
  }
}

TEST_F(HttpClientTest, AnswersOutsideTwoHundredAreStatusesAndRedirectsAreNotFollowed) {
  server->script("/moved", {Reply::redirect(302, server->url("/elsewhere"))});
  server->script("/elsewhere", {Reply::ok(Body::text("should not be fetched"))});
  server->script("/empty", {Reply::with_status(204)});
  // Replies scripted for one path are used in order: the first fetch of /flaky gets 503, the
  // second gets 200.
  server->script("/flaky", {Reply::with_status(503, "busy"), Reply::ok(Body::text("fine"))});
  auto client = make_client();

  Fetched moved = get(client, "/moved");
  ASSERT_FALSE(moved.head_error);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.location, server->url("/elsewhere"));

  Fetched empty = get(client, "/empty");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(empty.body_error);

  EXPECT_EQ(get(client, "/flaky").status, 503);
  Fetched second = get(client, "/flaky");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "fine");

  // /elsewhere never appears, so the 302 was reported to the caller and not followed.
  std::vector<std::string> targets;
  for (const auto& request : server->requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/moved", "/empty", "/flaky", "/flaky"}));
}

TEST_F(HttpClientTest, MisbehavingBodiesReachTheCallerAsSent) {
  constexpr std::uint64_t size = 200'000;
  Reply longer = Reply::ok(Body::pattern(size + 1));  // one byte more than announced
  longer.announced_length = size;
  Reply shorter = Reply::ok(Body::pattern(size - 1));  // one byte less than announced
  shorter.announced_length = size;
  Reply wrong = Reply::ok(Body::pattern(size));
  wrong.wrong_byte_at = 12'345;
  Reply cut = Reply::ok(Body::pattern(size));
  cut.cut_after = size / 2;
  server->script("/longer", {longer});
  server->script("/shorter", {shorter});
  server->script("/wrong", {wrong});
  server->script("/cut", {cut});
  auto client = make_client();

  // The announced length bounds what the client takes; the extra byte is never delivered.
  Fetched fetched = get(client, "/longer");
  EXPECT_FALSE(fetched.body_error);
  EXPECT_EQ(fetched.content_length, size);
  EXPECT_TRUE(fetched.body == test::pattern_bytes(0, size));

  fetched = get(client, "/shorter");
  // Too few bytes ends in a network error, but the bytes that did arrive are still delivered.
  ASSERT_TRUE(fetched.body_error);
  EXPECT_EQ(fetched.body_error->kind, NetError::Kind::network);
  EXPECT_TRUE(fetched.body == test::pattern_bytes(0, size - 1));

  fetched = get(client, "/wrong");
  EXPECT_FALSE(fetched.body_error);
  // The framing was intact, so the client reports no error. Only the one altered byte differs, and
  // the test puts it back before comparing the rest.
  ASSERT_EQ(fetched.body.size(), size);
  std::string expected = test::pattern_bytes(0, size);
  EXPECT_NE(fetched.body[12'345], expected[12'345]);
  fetched.body[12'345] = expected[12'345];
  EXPECT_TRUE(fetched.body == expected);

  fetched = get(client, "/cut");
  ASSERT_TRUE(fetched.body_error);
  EXPECT_EQ(fetched.body_error->kind, NetError::Kind::network);
  // The cut comes after 100'000 bytes: those arrive, and the missing rest becomes a network error.
  EXPECT_TRUE(fetched.body == test::pattern_bytes(0, size / 2));
}

TEST_F(HttpClientTest, SendsTheRequestHeadersAndUserAgent) {
  server->script("/region", {Reply::ok(Body::text(R"({"region":"CN"})"))});
  HttpSettings settings = quick_settings();
  settings.user_agent = "Tolvenmark-test/1";
  auto client = make_client(settings);
  // The query string is sent unchanged as part of the target.
  Fetched fetched = get(client, "/region?x=1", {{"Cache-Control", "no-store"}});
  EXPECT_EQ(fetched.body, R"({"region":"CN"})");
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/region?x=1");
  // The header was sent as Cache-Control but is looked up in lowercase; the test expects the
  // fixture's lookup to match it.
  EXPECT_EQ(requests[0].header("cache-control"), "no-store");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tolvenmark-test/1");
}

TEST_F(HttpClientTest, RefusesMalformedRequestsBeforeSendingThem) {
  struct Case {
    const char* name;
    std::string url;
    Headers headers;
    NetError::Kind kind;
  };
  // The scheme cases are refused by URL alone. The header cases would let a CR LF start a new
  // header line or put a colon inside a name. The server must record no request for any of them.
  const Case cases[] = {
      {"no scheme", "not a url", {}, NetError::Kind::invalid_request},
      {"other scheme", "ftp://127.0.0.1/file", {}, NetError::Kind::invalid_request},
      {"file scheme", "file:///etc/passwd", {}, NetError::Kind::invalid_request},
      {"line break in a value", server->url("/x"), {{"Cache-Control", "no-cache\r\nX-Injected: 1"}},
       NetError::Kind::invalid_request},
      {"colon in a name", server->url("/x"), {{"Bad:Name", "1"}}, NetError::Kind::invalid_request},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched fetched = run(io, fetch(client, c.url, c.headers));
    ASSERT_TRUE(fetched.head_error);
    EXPECT_EQ(fetched.head_error->kind, c.kind);
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(HttpClientTest, RefusedConnectionIsANetworkError) {
  // A second server is started and dropped at the end of the block only to learn a port that is no
  // longer listening, so the connection is expected to be refused.
  std::uint16_t closed_port;
  {
    auto other = FixtureServer::start(Tls::off);
    ASSERT_TRUE(other);
    closed_port = (*other)->port();
  }
  auto client = make_client();
  Fetched fetched = run(io, fetch(client, "http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_TRUE(fetched.head_error);
  EXPECT_EQ(fetched.head_error->kind, NetError::Kind::network);
}

class HttpsClientTest : public HttpClientTest {
 protected:
  // Replaces the plain-HTTP SetUp with a TLS server. The trust tests need the test CA file, so an
  // empty path stops the test before anything starts.
  void SetUp() override {
    ASSERT_FALSE(FixtureServer::ca_file().empty());
    auto started = FixtureServer::start(Tls::on);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // 1'000'000 pattern bytes span many TLS records, far more than one 16 KB record holds.
    server->script("/secure", {Reply::ok(Body::pattern(1'000'000))});
  }

  HttpSettings trusting_test_ca(Schemes schemes = Schemes::http_and_https) {
    HttpSettings settings = quick_settings();
    settings.ca_file = FixtureServer::ca_file();
    settings.schemes = schemes;
    return settings;
  }
};

TEST_F(HttpsClientTest, TrustsTheServerSignedByTheGivenCa) {
  auto client = make_client(trusting_test_ca());
  Fetched fetched = get(client, "/secure");
  ASSERT_FALSE(fetched.head_error) << fetched.head_error->text;
  EXPECT_EQ(fetched.status, 200);
  EXPECT_TRUE(fetched.body == test::pattern_bytes(0, 1'000'000));
}

TEST_F(HttpsClientTest, RefusesTheServerUnderTheSystemTrust) {
  // Without ca_file the handshake with the test CA's certificate is expected to fail. requests()
  // staying empty shows no request got through.
  auto client = make_client(quick_settings());
  Fetched fetched = get(client, "/secure");
  ASSERT_TRUE(fetched.head_error);
  EXPECT_EQ(fetched.head_error->kind, NetError::Kind::network);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(HttpsClientTest, HttpsOnlyModeRefusesPlainHttpAndAcceptsHttps) {
  auto plain = FixtureServer::start(Tls::off);
  ASSERT_TRUE(plain);
  (*plain)->script("/secure", {Reply::ok(Body::text("plain"))});
  // With https_only the same client refuses the plain URL with https_required, and the plain
  // server records no request. The TLS server behind the same client still answers.
  auto client = make_client(trusting_test_ca(Schemes::https_only));

  Fetched refused = run(io, fetch(client, (*plain)->url("/secure")));
  ASSERT_TRUE(refused.head_error);
  EXPECT_EQ(refused.head_error->kind, NetError::Kind::https_required);
  EXPECT_TRUE((*plain)->requests().empty());

  Fetched accepted = get(client, "/secure");
  EXPECT_EQ(accepted.status, 200);
}

// create checks ca_file up front, so no io_context or server is needed. A missing file counts as
// invalid_request, not a network error.
TEST(HttpClientCreate, RefusesAMissingCaFile) {
  HttpSettings settings;
  settings.ca_file = "/nonexistent/ca.pem";
  auto client = HttpClient::create(settings);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, NetError::Kind::invalid_request);
}

}  // namespace
}  // namespace tolvenmark::net
