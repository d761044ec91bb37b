// The command-line side of the runner settings: the base flags and the
// one-pass parse of the process's command line.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/flags/flag_set.h"
#include "common/flags/optional_bool.h"

namespace ombrel {

// One pointer per flag into the flag set's storage; a null pointer offers
// nothing to the flag layer.
struct ConfigFlags {
  std::string* ConfigFile = nullptr;
  std::string* URL = nullptr;
  std::string* Name = nullptr;
  OptionalBool* Insecure = nullptr;
  OptionalBool* Untagged = nullptr;
  OptionalBool* Temporary = nullptr;
  std::string* ArtifactTmp = nullptr;
  std::string* Token = nullptr;
  std::int64_t* SessionTimeout = nullptr;
  std::int64_t* TaskTimeout = nullptr;
  std::int64_t* Concurrency = nullptr;
  std::string* Tags = nullptr;
  std::string* Description = nullptr;
  std::string* listenAddress = nullptr;
  std::string* maxTaskSize = nullptr;
  std::string* outboundLimit = nullptr;
  OptionalBool* outboundMerge = nullptr;
};

// Registers the base flags on `set`; `ConfigFile` points at -config.
ConfigFlags registerConfigFlags(FlagSet& set);

// Registers the base flags on the process-wide set and parses every argument
// after the program name (other records' flags must be registered already).
// Exits 0 on -h/-help and 2 on a command-line error. Returns the flags, with
// `ConfigFile` left null, and the -config path (empty when not given).
std::pair<ConfigFlags, std::string> ParseFlags(int argc, const char* const* argv);

}  // namespace ombrel
