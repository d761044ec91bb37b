#include "internal/executor/process_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "common/base/files.h"
#include "common/base/text.h"

namespace ombrel {
namespace {

// The kernel's bound on pid_max on 64-bit hosts.
constexpr std::uint64_t kPidMaxLimit = std::uint64_t{1} << 22;
// The kernel's default fs.nr_open, above which no open-file limit can be set.
constexpr std::uint64_t kNrOpenDefault = std::uint64_t{1} << 20;

std::int64_t asLimit(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

std::uint64_t hardLimit(int resource) {
  rlimit r{};
  // Cannot fail for a valid resource; none here is invalid.
  (void)::getrlimit(resource, &r);
  return r.rlim_max;
}

std::optional<std::uint64_t> readPidMax() {
  const auto text = readTextFile("/proc/sys/kernel/pid_max");
  if (!text) return std::nullopt;
  const auto value = parseInteger<std::uint64_t>(trimSpace(*text));
  if (!value || *value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::vector<Ulimit> processRlimits(const HostProcessLimits& host) {
  const std::uint64_t nofile = host.nofileHard == RLIM_INFINITY ? kNrOpenDefault : host.nofileHard;
  const std::uint64_t nproc = std::min(host.nprocHard, host.pidMax.value_or(kPidMaxLimit));
  return {{.Name = "nofile", .Soft = asLimit(nofile), .Hard = asLimit(nofile)},
          {.Name = "nproc", .Soft = asLimit(nproc), .Hard = asLimit(nproc)}};
}

const std::vector<Ulimit>& processRlimits() {
  static const std::vector<Ulimit> kLimits = processRlimits(
      {.nofileHard = hardLimit(RLIMIT_NOFILE), .nprocHard = hardLimit(RLIMIT_NPROC), .pidMax = readPidMax()});
  return kLimits;
}

}  // namespace ombrel
