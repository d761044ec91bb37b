/*
 * Carries output from a container's connection to the task's callback and decides how long to wait
 * for its end. forwardOutput feeds a sink such as cappedOutput builds and passes on a progress
 * counter, which awaitOutputEnd watches to tell a silent stream from a busy one.
 */
#include "internal/executor/output_forwarding.h"

#include <fmt/format.h>

#include <exception>

#include "common/base/logger.h"
#include "internal/executor/stage.h"

namespace ombrel {

ContainerOutput::Sink cappedOutput(const std::shared_ptr<const LogCallback>& cb, std::shared_ptr<OutputCap> cap) {
  return [out = callbackWriter{.cb = cb, .stream = OutputStream::Stdout},
          err = callbackWriter{.cb = cb, .stream = OutputStream::Stderr},
          notice = callbackWriter{.cb = cb, .stream = OutputStream::StderrNotice},
          cap = std::move(cap)](OutputStream stream, std::string_view payload) {
    const callbackWriter& to = isStderr(stream) ? err : out;
    if (!cap) {
      to.Write(payload);
      return;
    }
    // With a limit of 100 and 90 used, a piece of 20 keeps 10 and brings the notice; later pieces
    // keep 0 and bring none.
    const auto share = cap->take(payload.size());
    to.Write(payload.substr(0, share.keep));
    if (share.firstCut) notice.Write(cap->notice());
  };
}

void forwardOutput(ContainerOutput& conn, const ContainerOutput::Sink& sink, std::atomic<std::uint64_t>& progress) {
  // runExec calls this on a std::thread, where an escaping exception would end the process.
  try {
    conn.forward(sink, progress);
  } catch (const std::exception& e) {
    logf("code-exec: output forwarding stopped: {}", e.what());
  } catch (...) {
    logf("code-exec: output forwarding stopped: unknown exception");
  }
}

bool awaitOutputEnd(const Context& ctx, const Event& outputDone, const std::atomic<std::uint64_t>& progress,
                    Clock::duration silence) {
  // Each time-out compares with the previous count, so giving up can take nearly twice `silence`:
  // at 30s, a last byte 1s into the wait is noticed at 30s and the stream given up at 60s.
  for (auto seen = progress.load();;) {
    const int first = waitAny({&outputDone, &ctx.done()}, Clock::now() + silence);
    // The second test lets a stream that ended together with the context or the time-out still
    // count as ended.
    if (first == 0 || outputDone.isSet()) return true;
    if (first == 1) return false;
    const auto now = progress.load();
    // A sink that holds a piece waits for the server, not for the engine.
    if (now == seen && (now & ContainerOutput::kInSink) == 0) return false;
    seen = now;
  }
}

std::string outputCutNotice(Clock::duration silence) {
  const double seconds = std::chrono::duration<double>(silence).count();
  return fmt::format(
      "\n[output may be incomplete: the container engine sent nothing for {:g}s after the program ended; the rest "
      "of its output was not read]\n",
      seconds);
}

}  // namespace ombrel
