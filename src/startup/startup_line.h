// The one log line that reports the settings in force at start-up. The
// token's value never appears in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "internal/config/code_config.h"

namespace ombrel {

// "Starting ombrel with config: [KEY value ...]": the fixed pairs first, then
// NAME, INSECURE, TAGS, DESCRIPTION, DEFAULT_LANGUAGE and DOCKER_HOST when set.
// The languages are listed in byte order whatever order they come in.
std::string startupLine(const Config& config, const CodeConfig& code, std::string_view runnerType,
                        std::string_view version, const std::vector<std::string>& languages);

}  // namespace ombrel
