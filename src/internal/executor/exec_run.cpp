#include "internal/executor/exec_run.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/base/event.h"
#include "common/base/scope_exit.h"
#include "common/base/thread_tally.h"
#include "internal/executor/output_forwarding.h"

namespace ombrel {

namespace {

using namespace std::chrono_literals;

// How long the output may stall once the program has exited; a process it
// left running may hold the stream open for ever.
constexpr auto kOutputDrain = 3s;

Result<std::int64_t> awaitExit(ContainerEngine& engine, const Context& ctx, const std::string& execId,
                               ContainerOutput& conn, const Event& outputDone,
                               const std::atomic<std::uint64_t>& progress) {
  auto code = engine.execExitCode(ctx, execId);
  if (!code) return ctx.isDone() ? fail(*ctx.err()) : fail(Error::wrap("docker exec failed: ", code.error()));
  for (auto seen = progress.load(); !outputDone.waitFor(kOutputDrain);) {
    const auto now = progress.load();
    if (now == seen) break;
    seen = now;
  }
  conn.close();
  if (ctx.isDone()) return fail(*ctx.err());
  return *code;
}

}  // namespace

Result<std::int64_t> runExec(const std::shared_ptr<ContainerEngine>& engine, const Context& ctx,
                             std::string_view containerId, const ExecConfig& config, std::shared_ptr<OutputCap> cap,
                             const LogCallback& cb) {
  auto execId = engine->execCreate(ctx, containerId, config);
  if (!execId) return ctx.isDone() ? fail(*ctx.err()) : fail(Error::wrap("docker exec failed: ", execId.error()));
  auto conn = engine->execStart(ctx, *execId);
  if (!conn) return ctx.isDone() ? fail(*ctx.err()) : fail(Error::wrap("docker exec failed: ", conn.error()));

  // Shared with the forwarder, so nothing it uses can go away under it.
  auto outputDone = std::make_shared<Event>();
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::thread forwarder([conn = *conn, sink = cappedOutput(std::make_shared<const LogCallback>(cb), std::move(cap)),
                         outputDone, progress] {
    const ThreadTally counted;
    forwardOutput(*conn, sink, *progress);
    outputDone->set();
  });
  // The context's end cuts the stream; the program itself ends with its container.
  const EventCallback onEnd(ctx.done(), [c = *conn] { c->close(); });
  const ScopeExit join([&] {
    (*conn)->close();
    forwarder.join();
  });
  return awaitExit(*engine, ctx, *execId, **conn, *outputDone, *progress);
}

}  // namespace ombrel
