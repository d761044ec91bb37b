// The code executor's settings record and its loading from the same file and
// command line as the runner settings, with environment variables of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ombrel {

struct CodeConfig {
  std::string DockerHost;
  std::string PullPolicy;
  std::string DefaultLanguage;
  std::string Network;
  std::string InstallNetwork;
  std::string Memory;
  double CPUs = 0;
  std::int64_t PidsLimit = 0;
  std::string User;
  std::optional<bool> UploadArtifacts;  // absent means true
  std::map<std::string, std::string> Images;

  bool UploadArtifactsEnabled() const { return UploadArtifacts.value_or(true); }
};

}  // namespace ombrel
