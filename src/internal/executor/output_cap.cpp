#include "internal/executor/output_cap.h"

#include <algorithm>

#include <fmt/format.h>

namespace ombrel {

OutputCap::Share OutputCap::take(std::size_t n) {
  // 2^64 bytes of output cannot be reached, so the sum does not wrap.
  const std::uint64_t before = used_.fetch_add(n, std::memory_order_relaxed);
  const std::uint64_t room = before < limit_ ? limit_ - before : 0;
  Share share;
  share.keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
  // Only the block that first goes past the limit starts at or below it.
  share.firstCut = share.keep < n && before <= limit_;
  return share;
}

std::string OutputCap::notice() const {
  return fmt::format("\n[output truncated: the task's output reached the limit of {} bytes; the rest is discarded]\n",
                     limit_);
}

}  // namespace ombrel
