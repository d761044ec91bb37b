// The program entry: reads both settings records from one command line and
// one settings file, and reports them in the start-up line.
#include "common/base/logger.h"
#include "common/config/config.h"
#include "common/flags/config_flags.h"
#include "common/flags/flag_set.h"
#include "internal/config/code_config.h"
#include "internal/languages/languages.h"
#include "startup/startup_line.h"

namespace {

constexpr std::string_view kRunnerType = "code";
constexpr std::string_view kVersion = "1.0.0";

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrel;
  // Before ParseFlags: it parses the whole command line in one pass and must
  // know the code-execution flags by then.
  const CodeFlags codeFlags = RegisterCodeFlags(commandLine());
  const auto [baseFlags, configPath] = ParseFlags(argc, argv);
  const Config config = LoadConfig(configPath, &baseFlags);
  const CodeConfig codeConfig = LoadCodeConfig(configPath, &codeFlags);
  logLine(startupLine(config, codeConfig, kRunnerType, kVersion, languageNames()));
  return 0;
}
