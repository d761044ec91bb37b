// The file operations of artifact folders, with errors that carry the
// operating system's description. Copies stream in chunks, so memory stays
// bounded whatever the size of a file.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

// Creates or truncates `path` (mode 644 when new) and writes `content`.
Status writeWholeFile(const std::string& path, std::string_view content);

// Copies the regular file `source` to `target` (created or truncated, mode 644
// when new). A symbolic link or special file as `source` is refused.
Status copyRegularFile(const std::string& source, const std::string& target);

}  // namespace ombrel
