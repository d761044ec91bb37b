#include "internal/executor/exec_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/base/event.h"
#include "common/base/scope_exit.h"
#include "common/base/thread_tally.h"
#include "common/base/try.h"
#include "internal/executor/output_forwarding.h"

namespace ombrel {

namespace {

using namespace std::chrono_literals;

constexpr auto kOutputSettle = 20ms;

// The engine records an exec's end only a moment after its output ends, and
// tells of it only when asked: the looks come quickly at first and after the
// output's end, and back off while the program runs.
constexpr auto kFirstExitPoll = 2ms;
constexpr auto kLongestExitPoll = 100ms;

std::unexpected<Error> execFailed(const Context& ctx, const Error& error) {
  return ctx.isDone() ? fail(*ctx.err()) : fail(Error::wrap("docker exec failed: ", error));
}

Result<std::int64_t> exitCode(ContainerEngine& engine, const Context& ctx, const std::string& execId,
                              const Event& outputDone) {
  Clock::duration pause = kFirstExitPoll;
  const auto backOff = [&] { pause = std::min<Clock::duration>(2 * pause, kLongestExitPoll); };
  bool outputEnded = false;
  while (true) {
    auto state = engine.execInspect(ctx, execId);
    if (!state) return execFailed(ctx, state.error());
    if (state->exitCode) return *state->exitCode;
    if (ctx.isDone()) return fail(*ctx.err());
    if (outputEnded) {
      if (ctx.sleepFor(pause)) return fail(*ctx.err());
      backOff();
    } else if (outputDone.waitFor(pause)) {
      outputEnded = true;
      pause = kFirstExitPoll;
    } else {
      backOff();
    }
  }
}

// The exit code, and whether the stream was given up at the silence bound.
struct ExecEnd {
  std::int64_t code = 0;
  bool outputCut = false;
};

Result<ExecEnd> awaitExit(ContainerEngine& engine, const Context& ctx, const std::string& execId, ContainerOutput& conn,
                          const Event& outputDone, const std::atomic<std::uint64_t>& progress,
                          const ExecExitHook& onExit, Clock::duration outputSilence) {
  ASSIGN_OR_RETURN(const std::int64_t code, exitCode(engine, ctx, execId, outputDone));
  // The engine shows the end once it has copied the last output, so the
  // stream's own end follows in a moment unless something else holds it.
  if (onExit) onExit(code, outputDone.waitFor(kOutputSettle));
  const bool cut = !awaitOutputEnd(ctx, outputDone, progress, outputSilence) && !ctx.isDone();
  conn.close();
  if (ctx.isDone()) return fail(*ctx.err());
  return ExecEnd{.code = code, .outputCut = cut};
}

}  // namespace

Result<std::int64_t> runExec(const std::shared_ptr<ContainerEngine>& engine, const Context& ctx,
                             std::string_view containerId, ExecConfig config, std::shared_ptr<OutputCap> cap,
                             const LogCallback& cb, const ExecExitHook& onExit, Clock::duration outputSilence) {
  auto execId = engine->execCreate(ctx, containerId, std::move(config));
  if (!execId) return execFailed(ctx, execId.error());
  auto conn = engine->execStart(ctx, *execId);
  if (!conn) return execFailed(ctx, conn.error());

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
  auto end = [&] {
    const ScopeExit join([&] {
      (*conn)->close();
      forwarder.join();
    });
    return awaitExit(*engine, ctx, *execId, **conn, *outputDone, *progress, onExit, outputSilence);
  }();
  if (!end) return fail(end.error());
  // The forwarder has ended: the notice comes after all the output.
  if (end->outputCut && cb) cb(outputCutNotice(outputSilence), OutputStream::StderrNotice, std::string());
  return end->code;
}

}  // namespace ombrel
