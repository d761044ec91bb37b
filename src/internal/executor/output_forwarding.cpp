#include "internal/executor/output_forwarding.h"

#include <exception>

#include "common/base/logger.h"
#include "internal/executor/stage.h"

namespace ombrel {

ContainerOutput::Sink cappedOutput(const std::shared_ptr<const LogCallback>& cb, std::shared_ptr<OutputCap> cap) {
  return [out = callbackWriter{.cb = cb, .isErr = false}, err = callbackWriter{.cb = cb, .isErr = true},
          cap = std::move(cap)](bool isErr, std::string_view payload) {
    const callbackWriter& to = isErr ? err : out;
    if (!cap) {
      to.Write(payload);
      return;
    }
    const auto share = cap->take(payload.size());
    to.Write(payload.substr(0, share.keep));
    if (share.firstCut) err.Write(cap->notice());
  };
}

void forwardOutput(ContainerOutput& conn, const ContainerOutput::Sink& sink, std::atomic<std::uint64_t>& progress) {
  try {
    conn.forward(sink, progress);
  } catch (const std::exception& e) {
    logf("code-exec: output forwarding stopped: {}", e.what());
  } catch (...) {
    logf("code-exec: output forwarding stopped: unknown exception");
  }
}

}  // namespace ombrel
