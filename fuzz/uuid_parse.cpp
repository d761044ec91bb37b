// Task and connect IDs: every accepted text formats to the canonical form,
// which parses back to the same bytes.
#include "common/base/uuid.h"
#include "fuzz/fuzz_input.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const auto parsed = parseUUID(text);
  FUZZ_CHECK(parsed.has_value() == isValidUUID(text));
  if (!parsed) return 0;
  const std::string canonical = formatUUID(*parsed);
  FUZZ_CHECK(canonical.size() == 36);
  const auto again = parseUUID(canonical);
  FUZZ_CHECK(again && *again == *parsed);
  return 0;
}
