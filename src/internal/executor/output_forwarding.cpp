#include "internal/executor/output_forwarding.h"

#include <exception>

#include "common/base/logger.h"
#include "internal/executor/stage.h"

namespace ombrel {

FrameDemuxer::Sink cappedOutput(std::shared_ptr<const LogCallback> cb, std::shared_ptr<OutputCap> cap) {
  return [out = callbackWriter{cb, false}, err = callbackWriter{cb, true}, cap = std::move(cap)](
             std::uint8_t stream, std::string_view payload) {
    const callbackWriter& to = stream == 2 ? err : out;
    if (!cap) {
      to.Write(payload);
      return;
    }
    const auto share = cap->take(payload.size());
    to.Write(payload.substr(0, share.keep));
    if (share.firstCut) err.Write(cap->notice());
  };
}

void forwardOutput(AttachConnection& conn, const FrameDemuxer::Sink& sink, std::atomic<std::uint64_t>& progress) {
  try {
    forwardFrames(
        [&](char* buf, std::size_t n) {
          auto got = conn.read(buf, n);
          if (got) progress += *got;
          return got;
        },
        sink);
  } catch (const std::exception& e) {
    logf("code-exec: output forwarding stopped: {}", e.what());
  } catch (...) {
    logf("code-exec: output forwarding stopped: unknown exception");
  }
}

}  // namespace ombrel
