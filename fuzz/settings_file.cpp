// Both settings records read from one file. The first byte picks the file's
// extension, because the extension picks the reader (YAML, JSON, or YAML then
// JSON); the rest is the file's content.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/config/config.h"
#include "fuzz/fuzz_input.h"
#include "internal/config/code_config.h"

using namespace ombrel;

namespace {

// Plain storage, so that the clean-up at exit never reads a destroyed string.
char gTempDir[] = "/tmp/ombrel-fuzz-settings-XXXXXX";

const std::string& tempDir() {
  static const std::string kDir = [] {
    FUZZ_CHECK(::mkdtemp(gTempDir) != nullptr);
    // Each input's file is unlinked after use, so only the folder remains.
    std::atexit([] { ::rmdir(gTempDir); });
    return std::string(gTempDir);
  }();
  return kDir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kExtensions[] = {".yaml", ".yml", ".json", ".conf"};
  const std::string path = tempDir() + "/settings" + kExtensions[data[0] % 4];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const auto config = loadFromFile(path);
  const auto code = loadCodeFromFile(path);
  // A failure names its reason; nothing may escape as an exception.
  if (!config) FUZZ_CHECK(!config.error().message().empty());
  if (!code) FUZZ_CHECK(!code.error().message().empty());
  ::unlink(path.c_str());
  return 0;
}
