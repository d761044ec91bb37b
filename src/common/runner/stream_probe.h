// A stream to the control server that only greets it and closes, for the
// start-up check: it shows that the address, the TLS set-up and the token are
// right without taking part in the server's work. The greeting offers no
// workers (concurrency 0), so a server that honours it assigns nothing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/config/config.h"

namespace ombrel {

struct StreamProbe {
  std::string endpoint;       // scheme://host[:port]/path, as the log shows it
  bool acknowledged = false;  // the server answered the greeting with a HelloAck
};

// Opens the stream as the runner does (same target, credentials and
// authorization), sends one greeting, closes its side and reads until the
// server closes, or until a HelloAck, after which it cancels. An error when the
// server refuses the stream, assigns a task, or does neither within `bound`.
Result<StreamProbe> probeStream(const Config& cfg, std::string_view runnerType, std::string_view version,
                                std::chrono::milliseconds bound);

}  // namespace ombrel
