// The metrics and health endpoint through real clients: libcurl for the
// answers, promtool for the exposition, raw sockets for hostile clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/event.h"
#include "common/health/health_server.h"
#include "common/health/http_endpoint.h"
#include "support/http_fetch.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::httpFetch;

// Tests the HTTP layer on its own and then the health server over it. The HttpEndpoint tests use
// an echo handler and raw sockets to act as clients that stay silent, send half a request or send
// too much, and check that such connections are ended while a normal fetch is still served. The
// HealthTest fixture starts a HealthServer with short time limits and shares a RunnerStats with
// it, so what a test records there shows up in /metrics and /healthz. Changes that need time are
// awaited by polling, with kWait as the upper bound.
constexpr auto kWait = 10s;

// Polls `pred` until it holds or kWait passes.
bool eventually(const std::function<bool()>& pred) {
  const auto until = Clock::now() + kWait;
  while (!pred() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  // Asks again instead of remembering the loop's result, so a condition that holds just after the
  // deadline still counts.
  return pred();
}

// `prefix`, a UTC time such as 2026-12-16T13:20:11Z, and a line end. (No
// std::regex: g++ 12 warns inside it in the sanitizer builds.)
bool isReasonWithTime(const std::string& body, const std::string& prefix) {
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ\n";
  // With the length fixed at the prefix plus 21 characters, the loop cannot run past the end of
  // the body.
  if (!body.starts_with(prefix) || body.size() != prefix.size() + shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = body[prefix.size() + i];
    // For a 'd' the character must be a digit, otherwise it must equal the shape's own character,
    // such as the T or the final line end.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

// Counts the threads of the whole test process, the endpoint's included, from Linux's /proc. The
// number follows the 8 characters of "Threads:", and stoll skips the blank space before it. Gives
// -1 if the line is not found.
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
  // A failed connect closes the socket here, so the caller owns a descriptor only when the result
  // is not -1.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends before it closes, within `timeout`.
std::string readAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  // One fixed deadline for the whole read, so a server that sends little by little cannot extend
  // it.
  const auto until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A time-out and a closed connection both just end the text. A caller that must tell them
    // apart has to check the clock or the socket as well.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Answers with the method and path it was given, so a reply proves that the request was parsed and
// reached the handler. Gives null after a recorded failure, which is why callers assert the
// pointer first.
std::unique_ptr<HttpEndpoint> echoEndpoint(HttpLimits limits = {}) {
  auto e = HttpEndpoint::listen(
      "127.0.0.1:0",
      [](std::string_view method, std::string_view path) {
        return HttpAnswer{200, "text/plain", std::string(method) + " " + std::string(path) + "\n", ""};
      },
      limits);
  EXPECT_TRUE(e.has_value()) << e.error().message();
  return e ? std::move(*e) : nullptr;
}

TEST(HttpEndpoint, ListenRefusesBadAddressesAndTakenPorts) {
  // Has to live until the end of the test: it holds the port that the last case tries to bind
  // again.
  auto taken = echoEndpoint();
  ASSERT_TRUE(taken);
  struct Case {
    std::string address;
    std::string error;
  };
  // The cases cover a missing port, an IPv6 host whose colons run into the port, a number one past
  // the largest port 65535, a service name in place of a number, and a port in use.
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
  // An empty host is accepted, unlike an empty port.
  auto any = HttpEndpoint::listen(":0", [](auto, auto) { return HttpAnswer{}; });
  ASSERT_TRUE(any.has_value()) << any.error().message();
}

// Connections that send nothing, or half a request, wait at the gate: the
// workers stay free for a scrape, no thread is added, and beyond the limit the
// oldest silent connection is dropped.
TEST(HttpEndpoint, SilentAndSlowClientsNeitherBlockNorGrowIt) {
  HttpLimits limits;
  // Far fewer than the 101 connections opened below, so the oldest ones must be dropped.
  limits.maxWaiting = 32;
  auto e = echoEndpoint(limits);
  ASSERT_TRUE(e);
  // Taken once the endpoint is listening, so that its own threads are part of the baseline.
  const auto threads = ownThreads();

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connectTo(e->address()));
  const int dribbler = connectTo(e->address());
  // Sends 31 of the 32 bytes, up to the \r of the Host line. The blank line that ends a head never
  // comes, so the request stays unfinished. MSG_NOSIGNAL turns a write to a closed connection into
  // an error instead of a signal that ends the process.
  ASSERT_GT(::send(dribbler, "GET /metrics HTTP/1.1\r\nHost: x\r\n", 31, MSG_NOSIGNAL), 0);

  const auto start = Clock::now();
  const auto reply = httpFetch("http://" + e->address() + "/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "GET /metrics\n");
  // Shows that the scrape did not have to wait for the silent connections to time out.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(ownThreads(), threads);

  // The first connections were dropped to make room: they read the end.
  EXPECT_EQ(readAll(idle.front(), 2s), "");
  // The empty read above could also mean that 2 s passed in silence. A closed connection polls as
  // readable at once, an open and silent one does not.
  pollfd p{idle.front(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the oldest idle connection is still open";
  for (const int fd : idle) ::close(fd);
  ::close(dribbler);
}

TEST(HttpEndpoint, OversizedHeadsAndLateHeadsEndTheirConnection) {
  HttpLimits limits;
  // Short enough for the late client's end to come well before readAll gives up.
  limits.headTimeout = 200ms;
  auto e = echoEndpoint(limits);
  ASSERT_TRUE(e);

  const int big = connectTo(e->address());
  // The padding alone fills the limit and the 23 characters before it go beyond. There is no blank
  // line, so the refusal has to come from the size and not from a finished request.
  const std::string head = "GET / HTTP/1.1\r\nX-Pad: " + std::string(limits.maxHeadBytes, 'a');
  ASSERT_EQ(::send(big, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // 431 is the status for request header fields that are too large. The client gets this answer,
  // whereas a late one is closed without a word.
  EXPECT_THAT(readAll(big, 5s), ::testing::StartsWith("HTTP/1.1 431 "));
  ::close(big);

  const int late = connectTo(e->address());
  const auto start = Clock::now();
  EXPECT_EQ(readAll(late, 5s), "");
  // readAll would also return an empty text after its own 5 s, so the short time is what proves
  // that the server closed the connection.
  EXPECT_LT(Clock::now() - start, 2s);
  ::close(late);
}

// Gives a test its own server on a free port and its own figures, so counts from one test do not
// reach another.
struct HealthTest : ::testing::Test {
  void SetUp() override {
    HealthOptions o;
    o.version = "1.2.3";
    o.sessionTimeout = 300ms;
    o.engineCheckInterval = 20ms;
    // Longer than sessionTimeout and many times the check interval: an engine that answers
    // regularly stays fresh while the stream's time-out is tested.
    o.engineMaxAge = 500ms;
    auto s = HealthServer::listen("127.0.0.1:0", stats, o);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
  }
  testing::HttpReply get(const std::string& path, const std::string& method = "GET") const {
    return httpFetch("http://" + server->address() + path, method);
  }
  // /healthz's body once its status is `status`.
  std::string healthOnce(long status) const {
    testing::HttpReply r;
    // The lambda overwrites r on each attempt, so the status and body looked at below belong to
    // the same, latest reply.
    eventually([&] {
      r = get("/healthz");
      return r.status == status;
    });
    EXPECT_EQ(r.status, status) << r.body;
    return r.body;
  }

  // Shared with the server: a test writes here and the next scrape shows it.
  std::shared_ptr<RunnerStats> stats = std::make_shared<RunnerStats>();
  std::unique_ptr<HealthServer> server;
};

TEST_F(HealthTest, PathsAndMethods) {
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string body;  // a part of it
  };
  // /metrics/x shows that paths are matched whole and not by prefix. /healthz is 503 because this
  // test never calls watchEngine().
  const Case cases[] = {
      {"GET", "/metrics", 200, "ombrel_build_info{version=\"1.2.3\"} 1\n"},
      {"HEAD", "/metrics", 200, ""},
      {"GET", "/healthz", 503, "engine: not checked yet\n"},
      {"GET", "/", 404, "not found\n"},
      {"GET", "/metrics/x", 404, "not found\n"},
      {"POST", "/metrics", 405, "method not allowed\n"},
      {"DELETE", "/healthz", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.path, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_THAT(r.body, HasSubstr(c.body)) << c.method << " " << c.path;
    if (c.method == "HEAD") {
      EXPECT_EQ(r.body, "");
    }
    if (c.status == 405) {
      EXPECT_THAT(r.headers, HasSubstr("Allow: GET, HEAD\r\n"));
    }
  }
  EXPECT_THAT(get("/metrics").headers, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  // No pool, no language to label: the family is left out.
  EXPECT_THAT(get("/metrics").body, Not(HasSubstr("ombrel_warm_containers")));
}

TEST_F(HealthTest, ScrapeReflectsTheFiguresAndPassesPromtool) {
  stats->taskFinished("completed");
  stats->taskFinished("failed");
  stats->taskFinished("odd");  // not a final status: not counted
  stats->taskDuration.observe(0.1);  // a bound belongs to its own bucket
  // With 0.1 before it, this gives the count 2 and the sum 42.1. It lies above the bound 30 and
  // below 60, so the cumulative buckets step from 1 to 2 there.
  stats->taskDuration.observe(42);
  stats->stdoutBytes.add(12);
  stats->outboundMessages.add(2);
  stats->engineErrors.add();
  stats->tasksRejectedQueueFull.add(3);
  stats->warmStarts.add(2);
  stats->coldStarts.add();
  stats->warmContainers("python").add(2);
  stats->warmContainers("bash").add(1);
  // The gauge returns to 0, and the scrape must say so instead of dropping the language.
  stats->warmContainers("bash").add(-1);
  stats->streamUp();
  const auto r = get("/metrics");
  ASSERT_EQ(r.status, 200);
  for (const std::string line :
       {"ombrel_tasks_total{status=\"completed\"} 1", "ombrel_tasks_total{status=\"failed\"} 1",
        "ombrel_tasks_total{status=\"stopped\"} 0", "ombrel_task_duration_seconds_bucket{le=\"0.1\"} 1",
        "ombrel_task_duration_seconds_bucket{le=\"30\"} 1", "ombrel_task_duration_seconds_bucket{le=\"60\"} 2",
        "ombrel_task_duration_seconds_bucket{le=\"+Inf\"} 2", "ombrel_task_duration_seconds_sum 42.1",
        "ombrel_task_duration_seconds_count 2", "ombrel_task_output_bytes_total{stream=\"stdout\"} 12",
        "ombrel_stream_connected 1", "ombrel_outbound_queue_messages 2", "ombrel_engine_errors_total 1",
        "# TYPE ombrel_tasks_rejected_total counter", "ombrel_tasks_rejected_total{reason=\"queue_full\"} 3",
        "ombrel_tasks_rejected_total{reason=\"too_large\"} 0", "ombrel_task_starts_total{start=\"warm\"} 2",
        "ombrel_task_starts_total{start=\"cold\"} 1", "ombrel_warm_containers{language=\"bash\"} 0",
        "ombrel_warm_containers{language=\"python\"} 2",
        "# TYPE ombrel_task_duration_seconds histogram", "# TYPE process_cpu_seconds_total counter"}) {
    // Matching with both line ends keeps a longer value or a longer metric name from passing.
    EXPECT_THAT(r.body, HasSubstr("\n" + line + "\n")) << line;
  }
  // These values depend on the machine and the moment, so they are checked for being present and
  // above zero.
  for (const std::string name : {"resident_memory_bytes", "open_fds", "start_time_seconds"}) {
    const auto at = r.body.find("\nprocess_" + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    // Skips the name plus 10 characters: the line end, "process_" and the space.
    EXPECT_GT(std::stod(r.body.substr(at + name.size() + 10)), 0) << name;
  }

  const auto complaint = testing::promtoolComplaint(r.body);
  if (!complaint) GTEST_SKIP() << "promtool is not installed (Debian package prometheus): lint skipped";
  EXPECT_EQ(*complaint, "") << r.body;
}

TEST_F(HealthTest, HealthzFollowsTheEngineAndTheStream) {
  // 0 answers, 1 fails, 2 hangs until the shutdown. Shared: the checker may
  // outlive this body.
  auto engine = std::make_shared<std::atomic<int>>(0);
  auto& mode = *engine;
  // Captures the shared pointer by value, which keeps the atomic alive for as long as the server
  // keeps the callback.
  server->watchEngine([engine](const Context& ctx) -> Status {
    if (*engine == 1) return fail("Cannot connect to the Docker daemon");
    // Blocks until the context ends, then falls through to success, so a hanging check never
    // reports an error itself.
    if (*engine == 2) ctx.done().wait();
    return {};
  });
  stats->streamUp();
  EXPECT_EQ(healthOnce(200), "ok\n");

  mode = 1;
  EXPECT_EQ(healthOnce(503), "engine: Cannot connect to the Docker daemon\n");
  mode = 0;
  // The engine must be healthy again before the stream is dropped, or its error could be taken for
  // the stream's.
  healthOnce(200);

  // A lost stream is forgiven for the session time-out.
  stats->streamDown();
  // Asked once, right after the loss, while the 300 ms are still running. Polling for 200 would
  // not notice an early 503.
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_TRUE(isReasonWithTime(healthOnce(503), "stream: disconnected since "));
  stats->streamUp();
  healthOnce(200);

  // An engine that stops answering goes stale after the longest age.
  mode = 2;
  // The last good answer ages past 500 ms while the check hangs, and /healthz turns to 503 without
  // waiting for that check.
  EXPECT_TRUE(isReasonWithTime(healthOnce(503), "engine: no answer since "));
}

}  // namespace
}  // namespace ombrel
