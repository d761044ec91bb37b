// Names of files inside an artifact folder: whatever is accepted stays strictly
// inside the folder, lexically.
#include "common/artifact_folder_storage/folder_paths.h"
#include "common/base/paths.h"
#include "fuzz/fuzz_input.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitOnNul(fuzz::asText(data, size));
  // Without a second part the base is a typical absolute folder.
  const std::string base = parts.size() > 1 ? parts[1] : "/var/cache/ombrel/0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto joined = safeJoinWithin(base, parts[0]);
  if (!joined) return 0;
  const auto absBase = absPath(base);
  FUZZ_CHECK(absBase.has_value());
  const std::string prefix = *absBase == "/" ? "/" : *absBase + "/";
  FUZZ_CHECK(joined->starts_with(prefix));
  FUZZ_CHECK(joined->size() > prefix.size());
  FUZZ_CHECK(cleanPath(*joined) == *joined);
  return 0;
}
