// The greeting a runner opens each stream with, as far as the settings and the
// host decide it: shared by the session and by the start-up check's probe.
#pragma once

#include <string>
#include <string_view>

#include "common/config/config.h"
#include "runner/v1/runner.pb.h"

namespace ombrel {

// Every field but the connect ID and the declared variables, which only a
// running session knows. `authorization` is the token as the server takes it.
::solvarin::runner::v1::Hello helloFromSettings(const Config& cfg, std::string_view runnerType,
                                                std::string_view version, const std::string& authorization);

}  // namespace ombrel
