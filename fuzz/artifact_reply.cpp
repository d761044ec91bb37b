// The storage service's reply body, as untrusted JSON (or anything else).
#include "common/artifact_storage/storage_reply.h"
#include "fuzz/fuzz_input.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string id = parseArtifactID(fuzz::asText(data, size));
  // The identifier is taken from the body, never made up.
  FUZZ_CHECK(id.size() <= size);
  return 0;
}
