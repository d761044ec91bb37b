// The runner's base settings record and its loading from four layers: file,
// environment, command-line flags, defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel {

struct Config {
  std::string URL;
  std::string Name;
  std::optional<bool> Untagged;  // absent until a layer sets it; defaults make it true
  bool Temporary = false;
  std::string ArtifactTmp;
  bool Insecure = false;
  std::string Token;  // secret: never logged
  std::int64_t SessionTimeout = 0;  // milliseconds
  std::int64_t TaskTimeout = 0;     // milliseconds
  std::int64_t Concurrency = 0;
  std::string Tags;
  std::string Description;
};

}  // namespace ombrel
