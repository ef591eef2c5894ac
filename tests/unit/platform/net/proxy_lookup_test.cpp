// The proxy lookup of a request is bounded by the request's connect time-out and never holds the
// thread that awaits it. The settings here come from the environment, through libproxy, which
// fetches a "pac+" URL's PAC file; its server accepts and never answers.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/support/connect_proxy.h"
#include "tests/unit/platform/net/net_test_support.h"

namespace tolvenmark::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace testing;
using test::SilentServer;

// Before anything in this program asks GIO for its resolver.
const bool kProxyFromTheEnvironment = test::proxy_settings_from_environment();

// A PAC file at a server that never answers, and an https host that no request should reach.
class StalledPac : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kProxyFromTheEnvironment);
    auto started = SilentServer::start();
    ASSERT_TRUE(started) << started.error();
    pac_host = std::move(*started);
    auto tls_started = FixtureServer::start(Tls::on);
    ASSERT_TRUE(tls_started) << tls_started.error();
    tls = std::move(*tls_started);
    tls->script("/maps/a.glb", {Reply::ok(Body::text("never sent"))});
    ::setenv("https_proxy", ("pac+" + pac_host->url("/proxy.pac")).c_str(), 1);
  }
  void TearDown() override { ::unsetenv("https_proxy"); }

  HttpClient client_with(std::chrono::milliseconds connect_timeout) {
    HttpSettings settings;
    settings.connect_timeout = connect_timeout;
    settings.read_timeout = 5s;
    settings.ca_file = FixtureServer::ca_file();
    auto client = HttpClient::create(std::move(settings));
    EXPECT_TRUE(client);
    return std::move(*client);
  }

  // Runs `io` on a thread of its own until `done`, for 20 s at most; tells whether it was done.
  // A lookup that holds the thread ends once the PAC server goes away, which ends the run.
  bool run_until(asio::io_context& io, const std::atomic<bool>& done) {
    std::thread runner([&] { io.run(); });
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    const bool finished = done;
    asked = pac_host->accepted();
    pac_host.reset();
    runner.join();
    return finished;
  }

  std::unique_ptr<SilentServer> pac_host;
  std::unique_ptr<FixtureServer> tls;
  std::size_t asked = 0;  // connections the PAC server had when the run ended
};

TEST_F(StalledPac, EachRequestFailsAtItsConnectTimeOutAndTheThreadGoesOn) {
  auto client = client_with(300ms);
  // One thread runs both the requests and a ticker: while a lookup waits, the ticker must go on.
  asio::io_context io;
  std::vector<Fetched> fetched;
  std::atomic<bool> done = false;
  int ticks_while_waiting = 0;
  const std::string url = tls->url("/maps/a.glb");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) fetched.push_back(co_await fetch(client, url));
    done = true;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      if (!done) ++ticks_while_waiting;
    }
  }, asio::detached);

  ASSERT_TRUE(run_until(io, done)) << "the requests waited for the PAC file without a deadline";
  EXPECT_GE(asked, 1u) << "the PAC file was never asked for";
  ASSERT_EQ(fetched.size(), 2u);
  for (const auto& one : fetched) {
    ASSERT_TRUE(one.head_error);
    EXPECT_EQ(one.head_error->kind, NetError::Kind::timeout);
    EXPECT_NE(one.head_error->text.find("proxy"), std::string::npos) << one.head_error->text;
  }
  EXPECT_GT(ticks_while_waiting, 0);
  EXPECT_TRUE(tls->requests().empty());
}

// Cancelling the awaiting operation ends a request whose lookup waits, long before its time-out.
TEST_F(StalledPac, ACancelEndsTheWaitForTheProxyAtOnce) {
  auto client = client_with(std::chrono::hours(1));
  asio::io_context io;
  std::atomic<bool> done = false;
  bool timer_won = false;
  const std::string url = tls->url("/maps/a.glb");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto winner = co_await (client.get(url) || timer.async_wait(asio::use_awaitable));
    timer_won = winner.index() == 1;
    done = true;
  }, asio::detached);

  ASSERT_TRUE(run_until(io, done)) << "the cancel did not end the wait for the proxy";
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(tls->requests().empty());
}

}  // namespace
}  // namespace tolvenmark::net
