/*
 * Joins operation, path and the system's text for `errnum` into one error.
 */
#include "common/artifact_storage/file_error.h"

#include <cstring>

#include <fmt/format.h>

namespace ombrel {

Error fileError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errnum)));
}

}  // namespace ombrel
