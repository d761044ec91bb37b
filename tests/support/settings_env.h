// An environment without any settings variable and with HOME in a fresh
// directory, so that settings tests do not see the developer's environment.
#pragma once

#include <string>
#include <vector>

#include "common/config/config.h"
#include "internal/config/code_config.h"
#include "support/scoped_env.h"

namespace ombrel::testing {

// Every variable that a settings layer reads, from the settings tables.
inline std::vector<std::string> settingsVariables() {
  std::vector<std::string> names;
  envNamesOf(configSettings(), names);
  envNamesOf(codeSettings(), names);
  return names;
}

// The same without DOCKER_HOST, which a test's runner needs to reach the
// test's own engine.
inline std::vector<std::string> settingsVariablesButEngine() {
  auto names = settingsVariables();
  std::erase(names, "DOCKER_HOST");
  return names;
}

class CleanSettingsEnv {
 public:
  CleanSettingsEnv() {
    for (const auto& name : settingsVariables()) env_.unset(name);
    env_.unset("STATE_DIRECTORY");  // set when a test runs under a systemd unit
    env_.set("HOME", home_.path());
  }

  const std::string& home() const { return home_.path(); }

 private:
  TempDir home_;
  ScopedEnv env_;
};

}  // namespace ombrel::testing
