// Waiting on the network: the read time-out (head included, each arrival starting it anew, a slow
// reader not counted), the connect time-out, and cancelling the awaiting operation.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tests/unit/platform/net/net_test_support.h"

namespace tolvenmark::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace testing;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

class HttpWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FixtureServer::start(Tls::off);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  HttpClient make_client(std::chrono::milliseconds read_timeout) {
    HttpSettings settings;
    settings.connect_timeout = 2s;
    settings.read_timeout = read_timeout;
    auto client = HttpClient::create(settings);
    EXPECT_TRUE(client) << client.error().text;
    return std::move(*client);
  }

  asio::io_context io;
  std::unique_ptr<FixtureServer> server;
};

TEST_F(HttpWaitTest, ReadTimeoutEndsASilentServerHeadOrBody) {
  Reply silent_head = Reply::ok(Body::text("late"));
  silent_head.head_delay = 1h;
  Reply stalled_body = Reply::ok(Body::pattern(100'000));
  stalled_body.stall_after = 40'000;
  server->script("/silent-head", {silent_head});
  server->script("/stalled-body", {stalled_body});
  auto client = make_client(300ms);

  Fetched head = run(io, fetch(client, server->url("/silent-head")));
  ASSERT_TRUE(head.head_error);
  EXPECT_EQ(head.head_error->kind, NetError::Kind::timeout);

  Fetched body = run(io, fetch(client, server->url("/stalled-body")));
  ASSERT_FALSE(body.head_error);
  ASSERT_TRUE(body.body_error);
  EXPECT_EQ(body.body_error->kind, NetError::Kind::timeout);
  EXPECT_TRUE(body.body == test::pattern_bytes(0, 40'000));
  // The timed-out transfers gave up their connections.
  EXPECT_TRUE(server->wait_for_open_connections(0, 5s));
}

TEST_F(HttpWaitTest, SlowButSteadyAnswerOutlastsTheReadTimeout) {
  // Eight pieces 150 ms apart: 1 s in all, yet never 300 ms without data.
  Reply slow = Reply::ok(Body::pattern(8 * 1000));
  slow.head_delay = 150ms;
  slow.chunk_size = 1000;
  slow.chunk_delay = 150ms;
  server->script("/slow", {slow});
  auto client = make_client(300ms);
  Fetched fetched = run(io, fetch(client, server->url("/slow")));
  ASSERT_FALSE(fetched.head_error) << fetched.head_error->text;
  EXPECT_FALSE(fetched.body_error) << fetched.body_error->text;
  EXPECT_TRUE(fetched.body == test::pattern_bytes(0, 8000));
}

TEST_F(HttpWaitTest, SlowReaderIsNotAServerStall) {
  constexpr std::uint64_t size = 24u << 20;
  server->script("/large", {Reply::ok(Body::pattern(size))});
  auto client = make_client(300ms);
  auto slow_reader = [](const Fetched& so_far) -> asio::awaitable<void> {
    // Longer than the read time-out: the client's buffer fills and the transfer waits for us.
    if (so_far.body.size() < (1u << 20)) co_await sleep_for(700ms);
  };
  Fetched fetched = run(io, fetch(client, server->url("/large"), {}, Reading::chunks, slow_reader));
  ASSERT_FALSE(fetched.head_error);
  EXPECT_FALSE(fetched.body_error) << fetched.body_error->text;
  EXPECT_EQ(fetched.body.size(), size);
  EXPECT_TRUE(fetched.body == test::pattern_bytes(0, size));
}

// A listening socket that never accepts, its queue already full, so that the kernel drops further
// connection attempts and a connect can only time out.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(filler, reinterpret_cast<sockaddr*>(&address), length);
      fillers_.push_back(filler);
    }
  }
  ~FullBacklog() {
    for (int filler : fillers_) close(filler);
    close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(HttpWaitTest, ConnectTimeoutEndsAConnectionThatIsNeverAccepted) {
  FullBacklog backlog;
  ASSERT_NE(backlog.port(), 0);
  HttpSettings settings;
  settings.connect_timeout = 300ms;
  settings.read_timeout = 30s;
  auto client = HttpClient::create(settings);
  ASSERT_TRUE(client);
  const auto start = Clock::now();
  Fetched fetched = run(io, fetch(*client, "http://127.0.0.1:" + std::to_string(backlog.port()) + "/"));
  ASSERT_TRUE(fetched.head_error);
  EXPECT_EQ(fetched.head_error->kind, NetError::Kind::timeout) << fetched.head_error->text;
  // The connect time-out ended it, not the read time-out.
  EXPECT_LT(Clock::now() - start, 10s);
}

// Reads the body until `bytes` of it have come; false when it failed or ended before.
asio::awaitable<bool> receive_at_least(Response& response, std::size_t bytes) {
  std::size_t received = 0;
  while (received < bytes) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) co_return false;
    received += (*chunk)->size();
  }
  co_return true;
}

// Awaits `operation` against a timer, as a cancel signal would; yields whether the timer won.
template <typename T>
asio::awaitable<bool> lose_to_timer(asio::awaitable<T> operation, Clock::duration after) {
  auto winner = co_await (std::move(operation) || sleep_for(after));
  co_return winner.index() == 1;
}

TEST_F(HttpWaitTest, CancelDuringAStalledBodyAbortsTheTransferAndFreesTheConnection) {
  Reply stalled = Reply::ok(Body::pattern(100'000));
  stalled.stall_after = 10'000;
  server->script("/stalled", {stalled, Reply::ok(Body::text("next"))});
  auto client = make_client(30s);

  Clock::time_point cancelled_at;
  auto cancelled_read = [&]() -> asio::awaitable<bool> {
    auto response = co_await client.get(server->url("/stalled"));
    if (!response) co_return false;
    if (!co_await receive_at_least(*response, 10'000)) co_return false;
    bool timer_won = co_await lose_to_timer(response->next_chunk(), 50ms);
    cancelled_at = Clock::now();
    // The Response is still alive here: the cancel alone must have ended the transfer.
    bool closed = server->wait_for_open_connections(0, 5s);
    auto after = co_await response->next_chunk();
    co_return timer_won && closed && !after && after.error().kind == NetError::Kind::cancelled;
  };
  EXPECT_TRUE(run(io, cancelled_read()));
  RecordProperty(
      "close_after_cancel_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled_at).count()));

  // The client goes on working after the abort.
  Fetched next = run(io, fetch(client, server->url("/stalled")));
  EXPECT_EQ(next.body, "next");
}

TEST_F(HttpWaitTest, CancelWhileWaitingForTheHeadAbortsTheRequest) {
  Reply silent = Reply::ok(Body::text("late"));
  silent.head_delay = 1h;
  server->script("/silent", {silent});
  auto client = make_client(30s);
  auto cancelled_get = [&]() -> asio::awaitable<bool> {
    co_return co_await lose_to_timer(client.get(server->url("/silent")), 100ms);
  };
  EXPECT_TRUE(run(io, cancelled_get()));
  EXPECT_TRUE(server->wait_for_open_connections(0, 5s));
  ASSERT_EQ(server->requests().size(), 1u);
}

TEST_F(HttpWaitTest, DroppingAnUnfinishedResponseFreesItsConnection) {
  Reply stalled = Reply::ok(Body::pattern(100'000));
  stalled.stall_after = 0;
  server->script("/stalled", {stalled});
  auto client = make_client(30s);
  auto drop = [&]() -> asio::awaitable<int> {
    auto response = co_await client.get(server->url("/stalled"));
    co_return response ? response->status() : 0;
  };
  EXPECT_EQ(run(io, drop()), 200);
  EXPECT_TRUE(server->wait_for_open_connections(0, 5s));
}

// The client outlives the event loops that used it: a loop torn down while one of its tasks waits
// on a body leaves the transfer to the curl thread, which must end it without touching that loop.
TEST_F(HttpWaitTest, AnEventLoopEndingMidBodyLeavesTheClientSound) {
  Reply stalled = Reply::ok(Body::pattern(100'000));
  stalled.stall_after = 10'000;
  server->script("/stalled", {stalled, Reply::ok(Body::text("next"))});
  auto client = make_client(30s);

  auto loop = std::make_unique<asio::io_context>();
  bool waiting = false;
  auto read_on = [&]() -> asio::awaitable<void> {
    auto response = co_await client.get(server->url("/stalled"));
    if (!response) co_return;
    if (!co_await receive_at_least(*response, 10'000)) co_return;
    waiting = true;
    (void)co_await response->next_chunk();
  };
  asio::co_spawn(*loop, read_on(), asio::detached);
  for (auto deadline = Clock::now() + 5s; !waiting && Clock::now() < deadline;) loop->run_one_for(50ms);
  ASSERT_TRUE(waiting);
  loop.reset();  // destroys the suspended task and its Response

  EXPECT_TRUE(server->wait_for_open_connections(0, 5s));
  Fetched next = run(io, fetch(client, server->url("/stalled")));
  EXPECT_EQ(next.body, "next");
}

}  // namespace
}  // namespace tolvenmark::net
