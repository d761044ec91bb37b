/*
 * Gives tests a client for the real engine, helpers for its containers, and a local HTTP server
 * that plays the engine. The real engine is probed once per process, and EngineTest turns a failed
 * probe into a skip. FakeEngine serves from a thread of its own, so the scripted replies and the
 * request log are shared with the test's thread under a mutex.
 */
#include "support/engine_fixture.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/base/context.h"

namespace ombrel::testing {

namespace {

using namespace std::chrono_literals;

// A failed probe leaves the client null and the error's text in why; a successful one leaves why
// empty.
struct EngineProbe {
  std::shared_ptr<DockerClient> cli;
  std::string why;
};

EngineProbe probeEngine() {
  auto cli = DockerClient::create("");
  if (!cli) return {nullptr, cli.error().message()};
  // The limit keeps an engine that accepts the connection but never answers from hanging the test
  // run.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
  auto st = (*cli)->ping(ctx);
  cancel();
  if (!st) return {nullptr, st.error().message()};
  return {*cli, ""};
}

}  // namespace

std::shared_ptr<DockerClient> engineClient(std::string* why) {
  // Initialised at the first call, even with several threads calling; an engine started later goes
  // unnoticed by this process.
  static const EngineProbe kProbe = probeEngine();
  if (why) *why = kProbe.why;
  return kProbe.cli;
}

bool onPodman() {
  const char* engine = std::getenv("OMBREL_TEST_ENGINE");
  return engine != nullptr && std::string_view(engine) == "podman";
}

std::vector<std::string> containersNamed(DockerClient& cli, std::string_view prefix) {
  auto names = cli.containerNames(Context::background(), prefix);
  // A failed listing marks the test as failed but does not stop it; the caller goes on with an
  // empty list.
  EXPECT_TRUE(names.has_value()) << (names ? "" : names.error().message());
  return names.value_or(std::vector<std::string>{});
}

void removeContainersNamed(DockerClient& cli, std::string_view prefix) {
  for (const auto& name : containersNamed(cli, prefix)) {
    (void)cli.containerRemove(Context::background(), name, {.force = true, .removeVolumes = true});
  }
}

// Asks before it looks at the clock, so the condition is tried at least once. A slow condition can
// overrun the limit, as it is not interrupted.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds within) {
  for (const auto until = std::chrono::steady_clock::now() + within;;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
  }
}

std::shared_ptr<DockerClient> deadEngineClient() {
  return std::make_shared<DockerClient>(*parseEngineHost("unix:///nonexistent/ombrel-test/docker.sock"), "1.41");
}

void EngineTest::SetUp() {
  std::string why;
  cli_ = engineClient(&why);
  if (!cli_) GTEST_SKIP() << "no container engine answers (" << why << "); start one with scripts/start-engine";
  // A fatal failure in SetUp() keeps the test's body from running, so tests can count on both
  // images.
  for (const char* image : {kBusyboxImage, kPythonImage}) {
    auto st = cli_->imageInspect(Context::background(), image);
    ASSERT_TRUE(st.has_value()) << "test image " << image << " is missing: run scripts/build-test-images";
  }
}

struct FakeEngine::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, Reply> replies;  // guarded by mu
  std::vector<std::string> log;          // guarded by mu

  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply{404, R"({"message":"page not found"})", {}};
    {
      // Held only to log the request and copy the reply, so script() can replace the entry while
      // the response is being filled.
      std::lock_guard lock(mu);
      log.push_back(req.method + " " + req.target);
      // The log keeps the query and the lookup ignores it: "GET /a?b=1" is logged whole but
      // answered by the reply for "GET /a".
      if (auto it = replies.find(req.method + " " + req.path); it != replies.end()) reply = it->second;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, "application/json");
  }
};

FakeEngine::FakeEngine() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Delete(".*", handler);
  // Bound before the thread starts, so the port is known to host() as soon as the constructor
  // returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    ADD_FAILURE() << "fake engine: cannot bind a port";
    return;
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // listen_after_bind() flips is_running() once it accepts.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(10ms);
}

FakeEngine::~FakeEngine() {
  // Must come before the join: the thread ends only when the server stops listening. After a
  // failed bind there is no thread to join.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeEngine::host() const { return "tcp://127.0.0.1:" + std::to_string(impl_->port); }

void FakeEngine::script(const std::string& methodAndPath, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[methodAndPath] = std::move(reply);
}

std::vector<std::string> FakeEngine::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace ombrel::testing
