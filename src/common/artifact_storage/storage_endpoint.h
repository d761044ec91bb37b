// The storage service's address, derived from the control server's base URL.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

// Puts `path` under the base URL's own path (cleaned lexically) and drops the
// query and fragment. A base without "://" (a bare host name, "host:port") is
// taken as https, as the stream takes it.
Result<std::string> storageEndpoint(std::string_view baseURL, std::string_view path);

}  // namespace ombrel
