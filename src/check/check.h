// `ombrel -check`: with the settings a start would use, asks each thing a
// runner depends on whether it is ready, and prints one line per check, "ok"
// or what is wrong and what to do. It makes no container, takes no task and
// leaves no file behind.
#pragma once

#include <ostream>
#include <string_view>

#include "common/config/config.h"
#include "internal/config/code_config.h"

namespace ombrel {

// The lines go to `out`; the result is the process's exit status: 0 when
// every check passed, 1 otherwise.
int runChecks(const Config& cfg, const CodeConfig& ccfg, std::string_view runnerType, std::string_view version,
              std::ostream& out);

}  // namespace ombrel
