// The upload address derived from the server URL: base and path separated by a
// NUL byte.
#include "common/artifact_storage/storage_endpoint.h"
#include "fuzz/fuzz_input.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitOnNul(fuzz::asText(data, size));
  const std::string path = parts.size() > 1 ? parts[1] : "/proxy/storage/api/v1/storage";
  const auto endpoint = storageEndpoint(parts[0], path);
  if (!endpoint) {
    FUZZ_CHECK(!endpoint.error().message().empty());
    return 0;
  }
  // The query and fragment of the base never reach the upload address.
  FUZZ_CHECK(endpoint->find('#') == std::string::npos);
  return 0;
}
