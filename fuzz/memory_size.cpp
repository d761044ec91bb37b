// The container memory limit as configured text.
#include "common/base/memory_size.h"
#include "fuzz/fuzz_input.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = parseMemorySize(fuzz::asText(data, size));
  if (bytes) {
    // Zero passes; what this rules out is a negative count, such as an overflowing multiplication
    // could leave behind.
    FUZZ_CHECK(*bytes >= 0);
  } else {
    FUZZ_CHECK(!bytes.error().message().empty());
  }
  return 0;
}
