// The configured server URL turned into a dial target: URL and stream path
// separated by a NUL byte.
#include "common/runner/grpc_target.h"
#include "fuzz/fuzz_input.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitOnNul(fuzz::asText(data, size));
  const std::string path = parts.size() > 1 ? parts[1] : "/solvarin.runner.v1.RunnerService/Connect";
  const auto target = grpcTargetFromURL(parts[0], path);
  if (!target) {
    FUZZ_CHECK(!target.error().message().empty());
    return 0;
  }
  // A target the channel can dial names a host.
  FUZZ_CHECK(!target->target.empty());
  FUZZ_CHECK(target->target.find('/') == std::string::npos);
  return 0;
}
