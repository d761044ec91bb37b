/*
 * Registers the flags of the settings table plus -config, and parses the process's command line
 * into the values they point at.
 */
#include "common/config/config_flags.h"

#include <vector>

#include "common/config/config.h"

namespace ombrel {

ConfigFlags registerConfigFlags(FlagSet& set) {
  std::string* configFile = set.addString("config", "Path to config file (YAML or JSON)");
  ConfigFlags f = registerFlagsFrom(configSettings(), set);
  f.ConfigFile = configFile;
  return f;
}

std::pair<ConfigFlags, std::string> ParseFlags(int argc, const char* const* argv) {
  FlagSet& set = commandLine();
  ConfigFlags flags = registerConfigFlags(set);
  const std::string programName = argc > 0 && argv[0] ? argv[0] : "";
  // With argc 0 both ends are argv itself, which gives an empty list.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  set.parseOrExit(programName, args);
  std::string path = *flags.ConfigFile;
  flags.ConfigFile = nullptr;
  return {flags, path};
}

}  // namespace ombrel
