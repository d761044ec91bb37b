#include "common/http/curl_driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/base/event.h"
#include "support/http_server.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 that takes one request, raises requestIn() and never
// answers, so that a transfer to it stays blocked in curl's poll.
class SilentServer {
 public:
  SilentServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    serving_ = std::jthread([this] { serve(); });
  }
  ~SilentServer() {
    ::shutdown(listenFd_, SHUT_RDWR);  // ends a pending accept
    serving_.join();
    if (connFd_ >= 0) ::close(connFd_);
    ::close(listenFd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const Event& requestIn() const { return requestIn_; }

 private:
  void serve() {
    connFd_ = ::accept(listenFd_, nullptr, nullptr);
    if (connFd_ < 0) return;
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(connFd_, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    requestIn_.set();
  }

  int listenFd_ = -1;
  int connFd_ = -1;  // the accepted connection, kept open and silent
  int port_ = 0;
  Event requestIn_;
  std::jthread serving_;
};

std::unique_ptr<CurlDriver> startedDriver(const std::string& url) {
  auto d = CurlDriver::create();
  if (!d) {
    ADD_FAILURE() << d.error().message();
    return nullptr;
  }
  (*d)->setOption(CURLOPT_URL, url.c_str());
  auto st = (*d)->start();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return std::move(*d);
}

// The poll interval is seconds long, so only a real wake-up ends the step in time.
TEST(CurlDriver, AnInterruptEndsABlockedStepAtOnce) {
  struct Case {
    const char* name;
    CurlDriver::Stop want;
  };
  const Case cases[] = {
      {"context cancelled", CurlDriver::Stop::ContextEnded},
      {"wake", CurlDriver::Stop::Woken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer server;
    auto driver = startedDriver(server.url());
    ASSERT_TRUE(driver);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    Clock::time_point interruptedAt;
    std::jthread interrupter([&, cancel = cancel] {
      // Once the server holds the request, and curl's own short timers (200 ms
      // for its connection race) have run out, the driver is in a long poll.
      EXPECT_TRUE(server.requestIn().waitFor(5s));
      std::this_thread::sleep_for(500ms);
      interruptedAt = Clock::now();
      if (c.want == CurlDriver::Stop::Woken) driver->wake();
      else cancel();
    });
    auto stop = driver->drive(ctx);
    const auto returnedAt = Clock::now();
    interrupter.join();
    ASSERT_TRUE(stop.has_value()) << stop.error().message();
    EXPECT_EQ(*stop, c.want);
    EXPECT_FALSE(driver->finished());
    EXPECT_LT(returnedAt - interruptedAt, 1s);
    cancel();
  }
}

TEST(CurlDriver, TheOverallTimeOutEndsAnExchangeThatGetsNoAnswer) {
  SilentServer server;
  auto d = CurlDriver::create();
  ASSERT_TRUE(d.has_value());
  CurlDriver& driver = **d;
  driver.setOption(CURLOPT_URL, server.url().c_str());
  driver.setTimeout(300ms);
  const auto start = Clock::now();
  ASSERT_TRUE(driver.start().has_value());
  // The context only keeps a broken time-out from hanging the test.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
  auto stop = driver.drive(ctx);
  const auto took = Clock::now() - start;
  cancel();
  ASSERT_TRUE(stop.has_value()) << stop.error().message();
  EXPECT_EQ(*stop, CurlDriver::Stop::Finished);
  EXPECT_EQ(driver.result(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(driver.resultText().starts_with("Operation timed out after ")) << driver.resultText();
  // curl's clock is its own, in whole milliseconds and read before the start:
  // the exchange ends at the time-out give or take a millisecond, not at once.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(CurlDriver, ARefusedOptionFailsTheStart) {
  auto d = CurlDriver::create();
  ASSERT_TRUE(d.has_value());
  (*d)->setOption(CURLOPT_PROTOCOLS_STR, "no-such-protocol");
  (*d)->setOption(CURLOPT_URL, "http://127.0.0.1:1/");
  auto st = (*d)->start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
}

// One exchange to its end; gives how many new connections it opened.
// `marked` adds a header and a user agent, which a later user must not inherit.
long exchange(CurlDriver& driver, const std::string& url, bool marked = false) {
  driver.setOption(CURLOPT_URL, url.c_str());
  driver.setOption(
      CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  if (marked) {
    driver.addHeader("X-First: 1");
    driver.setOption(CURLOPT_USERAGENT, "first");
  }
  EXPECT_TRUE(driver.start().has_value());
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
  auto stop = driver.drive(ctx);
  cancel();
  EXPECT_TRUE(stop.has_value() && *stop == CurlDriver::Stop::Finished);
  EXPECT_EQ(driver.result(), CURLE_OK) << driver.resultText();
  long connects = -1;
  EXPECT_EQ(curl_easy_getinfo(driver.easy(), CURLINFO_NUM_CONNECTS, &connects), CURLE_OK);
  return connects;
}

TEST(CurlDriverPool, AReturnedDriverKeepsItsConnectionButNotItsOptions) {
  auto server = testing::TestHttpServer::start();
  const std::string url = server->baseURL() + "/x";
  CurlDriverPool pool(1);
  {
    auto first = pool.take();
    auto second = pool.take();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(exchange(**first, url, true), 1);
    EXPECT_EQ(exchange(**second, url, true), 1);
    pool.give(std::move(*first));
    pool.give(std::move(*second));  // past the pool's size: closed
  }
  auto reused = pool.take();
  auto fresh = pool.take();
  ASSERT_TRUE(reused.has_value() && fresh.has_value());
  EXPECT_EQ(exchange(**reused, url), 0);
  EXPECT_EQ(exchange(**fresh, url), 1);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("User-Agent"), "first");
  EXPECT_EQ(requests[2].headerCount("X-First"), 0u);
  EXPECT_EQ(requests[2].headerCount("User-Agent"), 0u);
}

}  // namespace
}  // namespace ombrel
