/*
 * Registers one record's flags and fills them from the process command line. The returned struct
 * holds pointers into the flag set, so values appear in it only once that set has been parsed.
 */
#include "common/flags/config_flags.h"

#include <vector>

namespace ombrel {

ConfigFlags registerConfigFlags(FlagSet& set) {
  ConfigFlags f;
  f.ConfigFile = set.addString("config", "Path to config file (YAML or JSON)");
  f.URL = set.addString("url", "Service URL");
  f.Name = set.addString("name", "Runner name (optional)");
  f.ArtifactTmp = set.addString("artifact-tmp", "Temporary artifacts directory (default ~/.cache)");
  f.Insecure = set.addOptionalBool("insecure", "Use insecure gRPC transport (plaintext). Prefer TLS in production.");
  f.Untagged = set.addOptionalBool("untagged", "Allow untagged tasks. Default true.");
  f.Temporary = set.addOptionalBool("temporary", "Mark runner as temporary (ephemeral). Default false.");
  f.Token = set.addString("token", "Access token");
  f.SessionTimeout = set.addInt64("session-timeout", "Session timeout in milliseconds");
  f.TaskTimeout = set.addInt64("task-timeout", "Task execution timeout in milliseconds (0 = default)");
  f.Concurrency = set.addInt64("concurrency", "Number of concurrent tasks");
  f.Tags = set.addString("tags", "Tags separated by comma");
  f.Description = set.addString("description", "Runner description");
  return f;
}

// Call at most once per process: a second call would register "config" again on the shared set and
// abort. Other flags for the same command line must be registered before it, because parsing
// refuses unknown names.
std::pair<ConfigFlags, std::string> ParseFlags(int argc, const char* const* argv) {
  FlagSet& set = commandLine();
  ConfigFlags flags = registerConfigFlags(set);
  const std::string programName = argc > 0 && argv[0] ? argv[0] : "";
  // With argc 0 both ends equal argv, giving an empty list.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  set.parseOrExit(programName, args);
  // Copied only after parsing; before that the text is still empty.
  std::string path = *flags.ConfigFile;
  flags.ConfigFile = nullptr;
  return {flags, path};
}

}  // namespace ombrel
