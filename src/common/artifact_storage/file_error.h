// File-system failures as errors that carry the operating system's own
// description, in the form "open /path: No such file or directory".
#pragma once

#include <string_view>

#include "common/base/error.h"

namespace ombrel {

Error fileError(std::string_view op, std::string_view path, int errnum);

}  // namespace ombrel
