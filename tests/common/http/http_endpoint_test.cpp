// The hardened HTTP endpoint through real clients: libcurl for the answers,
// raw sockets for hostile clients.
#include "common/http/http_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/event.h"
#include "support/http_fetch.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using testing::httpFetch;

// Takes the kernel's own count of this process's threads, so a test can compare it before and
// after load; -1 means no such line was read.
std::int64_t ownThreads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoll(line.substr(8));
  }
  return -1;
}

// A TCP connection to `address` ("127.0.0.1:port"); -1 on failure.
int connectTo(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends before it closes, within `timeout`.
std::string readAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  // The deadline is fixed once, so a peer that sends a byte now and then cannot stretch the wait.
  const auto until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A time-out or a poll error returns what has arrived so far. An empty string can thus mean
    // silence as well as a close, so a caller that must tell them apart polls again or measures
    // the time.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close by the peer, a negative value an error such as a reset; both end
    // the reading.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Port 0 lets the kernel pick a free port, so tests do not clash; the port chosen is read back
// through address(). The body repeats method and path, for example "GET /metrics" and a line feed.
std::unique_ptr<HttpEndpoint> echoEndpoint(HttpLimits limits = {}) {
  auto e = HttpEndpoint::listen(
      "127.0.0.1:0",
      [](std::string_view method, std::string_view path) {
        return HttpAnswer{
            .status = 200, .contentType = "text/plain", .body = std::string(method) + " " + std::string(path) + "\n"};
      },
      limits);
  EXPECT_TRUE(e.has_value()) << e.error().message();
  return e ? std::move(*e) : nullptr;
}

TEST(HttpEndpoint, ListenRefusesBadAddressesAndTakenPorts) {
  // Kept alive through the loop, so that its port is still bound when the last case tries it.
  auto taken = echoEndpoint();
  ASSERT_TRUE(taken);
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port"},
      {"::1:80", "address ::1:80: an IPv6 host goes in brackets"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:http", "address 127.0.0.1:http: invalid port"},
      {taken->address(), "bind: Address already in use"},
  };
  for (const auto& c : cases) {
    auto e = HttpEndpoint::listen(c.address, [](auto, auto) { return HttpAnswer{}; });
    ASSERT_FALSE(e.has_value()) << c.address;
    EXPECT_EQ(e.error().message(), c.error);
  }
  auto any = HttpEndpoint::listen(":0", [](auto, auto) { return HttpAnswer{}; });
  ASSERT_TRUE(any.has_value()) << any.error().message();
}

// Connections that send nothing, or half a request, wait at the gate: the
// workers stay free for a scrape, no thread is added, and beyond the limit the
// oldest silent connection is dropped.
TEST(HttpEndpoint, SilentAndSlowClientsNeitherBlockNorGrowIt) {
  HttpLimits limits;
  // The test opens 101 connections for these 32 places, so the earliest have to give way.
  limits.maxWaiting = 32;
  auto e = echoEndpoint(limits);
  ASSERT_TRUE(e);
  // Counted with the endpoint already running, so its own threads are in the figure.
  const auto threads = ownThreads();

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connectTo(e->address()));
  const int dribbler = connectTo(e->address());
  ASSERT_GT(::send(dribbler, "GET /metrics HTTP/1.1\r\nHost: x\r\n", 31, MSG_NOSIGNAL), 0);

  const auto start = Clock::now();
  const auto reply = httpFetch("http://" + e->address() + "/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "GET /metrics\n");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(ownThreads(), threads);

  // The first connections were dropped to make room: they read the end.
  EXPECT_EQ(readAll(idle.front(), 2s), "");
  // A closed connection stays readable, so a poll without waiting gives 1; 0 would mean that
  // readAll merely ran out of time.
  pollfd p{idle.front(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the oldest idle connection is still open";
  for (const int fd : idle) ::close(fd);
  ::close(dribbler);
}

TEST(HttpEndpoint, OversizedHeadsAndLateHeadsEndTheirConnection) {
  HttpLimits limits;
  limits.headTimeout = 200ms;
  auto e = echoEndpoint(limits);
  ASSERT_TRUE(e);

  const int big = connectTo(e->address());
  // The padding alone fills the limit and no blank line ends the head, so the refusal has to come
  // from the size, not from a finished request.
  const std::string head = "GET / HTTP/1.1\r\nX-Pad: " + std::string(limits.maxHeadBytes, 'a');
  ASSERT_EQ(::send(big, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  EXPECT_THAT(readAll(big, 5s), ::testing::StartsWith("HTTP/1.1 431 "));
  ::close(big);

  const int late = connectTo(e->address());
  const auto start = Clock::now();
  EXPECT_EQ(readAll(late, 5s), "");
  // readAll gives up by itself after 5 s; returning within 2 s shows that the server closed the
  // connection.
  EXPECT_LT(Clock::now() - start, 2s);
  ::close(late);
}

}  // namespace
}  // namespace ombrel
