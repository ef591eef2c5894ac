// The proxy lookup of a request is bounded by the request's connect time-out and never holds the
// thread that awaits it. The settings here come from the environment, through libproxy, which
// fetches a "pac+" URL's PAC file; its server accepts and never answers.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/support/connect_proxy.h"
#include "tests/support/fixture_server.h"
#include "tests/unit/net/net_test_support.h"

namespace tolvenmark::net {
namespace {

using namespace std::chrono_literals;
using test::Body;
using test::FixtureServer;
using test::Reply;
using test::SilentServer;
using testing::Fetched;
using testing::fetch;

// Before anything in this program asks GIO for its resolver.
const bool kProxyFromTheEnvironment = test::proxy_settings_from_environment();

TEST(ProxyLookup, APacFileThatNeverComesFailsEachRequestAtItsConnectTimeOutAndHoldsNoThread) {
  ASSERT_TRUE(kProxyFromTheEnvironment);
  auto pac_host = SilentServer::start();
  ASSERT_TRUE(pac_host) << pac_host.error();
  auto tls = FixtureServer::start(test::Tls::on);
  ASSERT_TRUE(tls) << tls.error();
  (*tls)->script("/maps/a.glb", {Reply::ok(Body::text("never sent"))});
  ::setenv("https_proxy", ("pac+" + (*pac_host)->url("/proxy.pac")).c_str(), 1);

  HttpSettings settings;
  settings.connect_timeout = 300ms;
  settings.read_timeout = 5s;
  settings.ca_file = FixtureServer::ca_file();
  auto client = HttpClient::create(std::move(settings));
  ASSERT_TRUE(client);

  // One thread runs both the requests and a ticker: while a lookup waits, the ticker must go on.
  asio::io_context io;
  std::vector<Fetched> fetched;
  std::atomic<bool> done = false;
  int ticks_while_waiting = 0;
  const std::string url = (*tls)->url("/maps/a.glb");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) fetched.push_back(co_await fetch(*client, url));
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
  std::thread runner([&] { io.run(); });
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  const bool finished = done;
  const std::size_t asked = (*pac_host)->accepted();
  // A lookup that holds the thread ends once its PAC server goes away.
  pac_host->reset();
  runner.join();
  ::unsetenv("https_proxy");

  ASSERT_TRUE(finished) << "the requests waited for the PAC file without a deadline";
  EXPECT_GE(asked, 1u) << "the PAC file was never asked for";
  ASSERT_EQ(fetched.size(), 2u);
  for (const auto& one : fetched) {
    ASSERT_TRUE(one.head_error);
    EXPECT_EQ(one.head_error->kind, NetError::Kind::timeout);
    EXPECT_NE(one.head_error->text.find("proxy"), std::string::npos) << one.head_error->text;
  }
  EXPECT_GT(ticks_while_waiting, 0);
  EXPECT_TRUE((*tls)->requests().empty());
}

}  // namespace
}  // namespace tolvenmark::net
