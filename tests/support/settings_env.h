// An environment without any settings variable and with HOME in a fresh
// directory, so that settings tests do not see the developer's environment.
#pragma once

#include "support/scoped_env.h"

namespace ombrel::testing {

class CleanSettingsEnv {
 public:
  CleanSettingsEnv() {
    for (const char* name : {"URL", "NAME", "ARTIFACT_TMP", "UNTAGGED", "TEMPORARY", "INSECURE", "TOKEN",
                             "SESSION_TIMEOUT", "TASK_TIMEOUT", "CONCURRENCY", "TAGS", "DESCRIPTION", "DOCKER_HOST",
                             "CODE_PULL_POLICY", "CODE_DEFAULT_LANGUAGE", "CODE_NETWORK", "CODE_INSTALL_NETWORK",
                             "CODE_MEMORY", "CODE_CPUS", "CODE_PIDS_LIMIT", "CODE_USER", "CODE_UPLOAD_ARTIFACTS"}) {
      env_.unset(name);
    }
    env_.set("HOME", home_.path());
  }

  const std::string& home() const { return home_.path(); }

 private:
  TempDir home_;
  ScopedEnv env_;
};

}  // namespace ombrel::testing
