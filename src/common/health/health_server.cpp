/*
 * Answers metrics and health requests from the runner's figures and from an engine check repeated
 * on its own thread. Requests enter through answer() on the endpoint's threads, while the checker
 * thread stores its outcome through recordCheck(); the two meet in engine_, under engineMu_. The
 * endpoint's callback holds a bare pointer to the server, so the endpoint is opened after the
 * server exists and is torn down before the rest.
 */
#include "common/health/health_server.h"

#include <ctime>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/base/thread_tally.h"
#include "common/base/try.h"
#include "common/metrics/exposition.h"

namespace ombrel {
namespace {

std::string utcText(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

HttpAnswer text(int status, std::string body) {
  return HttpAnswer{.status = status, .contentType = "text/plain; charset=utf-8", .body = std::move(body)};
}

}  // namespace

HealthServer::HealthServer(std::shared_ptr<const RunnerStats> stats, HealthOptions options)
    : stats_(std::move(stats)), options_(std::move(options)), ctx_(Context::background()) {
  std::tie(ctx_, cancel_) = Context::withCancel(Context::background());
}

Result<std::unique_ptr<HealthServer>> HealthServer::listen(std::string_view address,
                                                           std::shared_ptr<const RunnerStats> stats,
                                                           HealthOptions options) {
  // Copied out first, because options is moved away on the next line.
  const HttpLimits limits = options.http;
  std::unique_ptr<HealthServer> server(new HealthServer(std::move(stats), std::move(options)));
  auto answer = [s = server.get()](std::string_view method, std::string_view path) { return s->answer(method, path); };
  // A request may arrive before http_ is assigned; answer() does not use that member.
  ASSIGN_OR_RETURN(server->http_, HttpEndpoint::listen(address, std::move(answer), limits));
  return server;
}

HealthServer::~HealthServer() {
  http_.reset();  // its workers call answer(), which reads what follows
  // Must come before the join, since the checker leaves its loop only when the context ends.
  cancel_();
  if (checker_.joinable()) checker_.join();
}

// To be called at most once: assigning to a std::thread that is still joinable terminates the
// process.
void HealthServer::watchEngine(EngineCheck check) {
  checker_ = std::thread([this, check = std::move(check)] {
    const ThreadTally counted;
    do {
      Status result = check(ctx_);
      if (ctx_.isDone()) return;  // cut short by the shutdown: says nothing of the engine
      recordCheck(result);
    } while (!ctx_.sleepFor(options_.engineCheckInterval));
  });
}

void HealthServer::recordCheck(const Status& result) {
  MutexLock lock(engineMu_);
  engine_.checked = true;
  engine_.last = result;
  if (result) {
    // A failed check leaves both times at the last good answer. The steady clock measures age,
    // unmoved by clock changes; the wall clock is only for display.
    engine_.answeredAt = std::chrono::steady_clock::now();
    engine_.answeredAtWall = std::chrono::system_clock::now();
  }
}

HttpAnswer HealthServer::answer(std::string_view method, std::string_view path) const {
  if (method != "GET" && method != "HEAD") {
    HttpAnswer a = text(405, "method not allowed\n");
    a.allow = "GET, HEAD";
    return a;
  }
  if (path == "/metrics") {
    return HttpAnswer{.status = 200,
                      .contentType = std::string(kExpositionContentType),
                      .body = renderExposition(stats_->snapshot(), readOwnProcessFigures(), options_.version)};
  }
  if (path == "/healthz") return health();
  return text(404, "not found\n");
}

HttpAnswer HealthServer::health() const {
  if (std::string problem = engineProblem(); !problem.empty()) return text(503, "engine: " + problem + "\n");
  const RunnerStatsSnapshot s = stats_->snapshot();
  // With the default of 10 s, a stream lost 8 s ago still counts as healthy and one lost 12 s ago
  // gives 503.
  if (!s.streamConnected && std::chrono::system_clock::now() - s.disconnectedSince > options_.sessionTimeout) {
    return text(503, "stream: disconnected since " + utcText(s.disconnectedSince) + "\n");
  }
  return text(200, "ok\n");
}

std::string HealthServer::engineProblem() const {
  // Works on a copy, so the lock is not held while the text is formatted.
  EngineState e;
  {
    MutexLock lock(engineMu_);
    e = engine_;
  }
  if (!e.checked) return "not checked yet";
  if (!e.last) return e.last.error().message();
  // Catches a check that hangs: the last stored result is still good then, and only its age shows
  // the trouble.
  if (std::chrono::steady_clock::now() - e.answeredAt > options_.engineMaxAge) {
    return "no answer since " + utcText(e.answeredAtWall);
  }
  return "";
}

}  // namespace ombrel
