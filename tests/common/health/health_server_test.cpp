// The metrics and health endpoint through real clients: libcurl for the
// answers, promtool for the exposition.
#include "common/health/health_server.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/event.h"
#include "support/http_fetch.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::httpFetch;
using ::testing::Not;

// Runs a HealthServer on a local port and checks, over real HTTP, what /metrics and /healthz
// answer. The fixture starts a new server for a test and shares one RunnerStats with it, so a test
// changes the figures through that object and reads the effect back with get(). Health changes
// take time to show, so healthOnce() polls through eventually() until the wanted status arrives or
// kWait runs out. The engine is a callback given to watchEngine(), whose behaviour the last test
// switches while the server runs.
constexpr auto kWait = 10s;

// Polls `pred` until it holds or kWait passes.
bool eventually(const std::function<bool()>& pred) {
  const auto until = Clock::now() + kWait;
  while (!pred() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  // The predicate runs once more after the loop, even when it has just held. Anything it stores,
  // such as a reply, therefore comes from this last call.
  return pred();
}

// `prefix`, a UTC time such as 2026-12-16T13:20:11Z, and a line end. (No
// std::regex: g++ 12 warns inside it in the sanitizer builds.)
bool isReasonWithTime(const std::string& body, const std::string& prefix) {
  // A 'd' stands for a digit and other characters for themselves, 21 in all with the line end.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ\n";
  // The exact length rejects trailing text and keeps the index below within the body.
  if (!body.starts_with(prefix) || body.size() != prefix.size() + shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = body[prefix.size() + i];
    // The cast matters because isdigit is undefined for a negative char value.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

struct HealthTest : ::testing::Test {
  void SetUp() override {
    HealthOptions o;
    o.version = "1.2.3";
    // These times are far below kWait, so a test can watch them run out by polling.
    o.sessionTimeout = 300ms;
    o.engineCheckInterval = 20ms;
    // Equal to 25 check intervals, so a check that comes a little late does not make the engine
    // look stale.
    o.engineMaxAge = 500ms;
    // Port 0 lets the system pick a free port. The tests learn it from address().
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
    eventually([&] {
      r = get("/healthz");
      return r.status == status;
    });
    // Does not end the test, so the last body is still returned and the caller's own comparison
    // shows it too.
    EXPECT_EQ(r.status, status) << r.body;
    return r.body;
  }

  // Declared before the server, so it exists when SetUp passes it on, and the fixture's reference
  // is released after the server is destroyed.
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
  // No engine is being watched here, hence the 503 on /healthz.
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
    // A substring match cannot show that a body is absent, so HEAD gets an exact comparison.
    if (c.method == "HEAD") {
      EXPECT_EQ(r.body, "");
    }
    // HTTP requires a 405 answer to name the methods the resource does allow.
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
  // Falls between the bounds 30 and 60. Buckets are cumulative, so le="30" stays at 1 for the 0.1
  // alone, while le="60" and le="+Inf" reach 2, and the sum is 42.1.
  stats->taskDuration.observe(42);
  stats->stdoutBytes.add(12);
  stats->outboundMessages.add(2);
  stats->engineErrors.add();
  stats->tasksRejectedQueueFull.add(3);
  stats->warmStarts.add(2);
  stats->coldStarts.add();
  stats->warmContainers("python").add(2);
  stats->warmContainers("bash").add(1);
  // Back to 0, yet the bash series must stay in the scrape with that value.
  stats->warmContainers("bash").add(-1);
  stats->streamUp();
  const auto r = get("/metrics");
  ASSERT_EQ(r.status, 200);
  for (const std::string line : {"ombrel_tasks_total{status=\"completed\"} 1",
                                 "ombrel_tasks_total{status=\"failed\"} 1",
                                 "ombrel_tasks_total{status=\"stopped\"} 0",
                                 "ombrel_task_duration_seconds_bucket{le=\"0.1\"} 1",
                                 "ombrel_task_duration_seconds_bucket{le=\"30\"} 1",
                                 "ombrel_task_duration_seconds_bucket{le=\"60\"} 2",
                                 "ombrel_task_duration_seconds_bucket{le=\"+Inf\"} 2",
                                 "ombrel_task_duration_seconds_sum 42.1",
                                 "ombrel_task_duration_seconds_count 2",
                                 "ombrel_task_output_bytes_total{stream=\"stdout\"} 12",
                                 "ombrel_stream_connected 1",
                                 "ombrel_outbound_queue_messages 2",
                                 "ombrel_engine_errors_total 1",
                                 "# TYPE ombrel_tasks_rejected_total counter",
                                 "ombrel_tasks_rejected_total{reason=\"queue_full\"} 3",
                                 "ombrel_tasks_rejected_total{reason=\"too_large\"} 0",
                                 "ombrel_task_starts_total{start=\"warm\"} 2",
                                 "ombrel_task_starts_total{start=\"cold\"} 1",
                                 "ombrel_warm_containers{language=\"bash\"} 0",
                                 "ombrel_warm_containers{language=\"python\"} 2",
                                 "# TYPE ombrel_task_duration_seconds histogram",
                                 "# TYPE process_cpu_seconds_total counter"}) {
    // The line ends on both sides force a whole-line match: a count of 20 would not pass for 2.
    EXPECT_THAT(r.body, HasSubstr("\n" + line + "\n")) << line;
  }
  for (const std::string name : {"resident_memory_bytes", "open_fds", "start_time_seconds"}) {
    const auto at = r.body.find("\nprocess_" + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    // The 10 skips what surrounds the name: 9 characters of "\nprocess_" and the space before the
    // value. stod then stops at the line end.
    EXPECT_GT(std::stod(r.body.substr(at + name.size() + 10)), 0) << name;
  }

  // No value means promtool could not be run, an empty text that it found nothing to report. The
  // skip comes last, so the checks above count either way.
  const auto complaint = testing::promtoolComplaint(r.body);
  if (!complaint) GTEST_SKIP() << "promtool is not installed (Debian package prometheus): lint skipped";
  EXPECT_EQ(*complaint, "") << r.body;
}

TEST_F(HealthTest, HealthzFollowsTheEngineAndTheStream) {
  // 0 answers, 1 fails, 2 hangs until the shutdown. Shared: the checker may
  // outlive this body.
  auto engine = std::make_shared<std::atomic<int>>(0);
  // Refers to the same atomic the callback reads, so an assignment below changes what the engine's
  // next check does.
  auto& mode = *engine;
  server->watchEngine([engine](const Context& ctx) -> Status {
    if (*engine == 1) return fail("Cannot connect to the Docker daemon");
    if (*engine == 2) ctx.done().wait();
    return {};
  });
  stats->streamUp();
  EXPECT_EQ(healthOnce(200), "ok\n");

  mode = 1;
  EXPECT_EQ(healthOnce(503), "engine: Cannot connect to the Docker daemon\n");
  mode = 0;
  // Waits for recovery, so that the next 503 can be put down to the stream and not to the engine.
  healthOnce(200);

  // A lost stream is forgiven for the session time-out.
  stats->streamDown();
  // A single request, not healthOnce(): polling would hide a 503 given too early. It has to arrive
  // within the 300 ms of sessionTimeout.
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_TRUE(isReasonWithTime(healthOnce(503), "stream: disconnected since "));
  stats->streamUp();
  healthOnce(200);

  // An engine that stops answering goes stale after the longest age.
  mode = 2;
  // The hanging check returns no error to report, so the reason comes from the 500 ms age limit
  // and carries a time.
  EXPECT_TRUE(isReasonWithTime(healthOnce(503), "engine: no answer since "));
}

}  // namespace
}  // namespace ombrel
