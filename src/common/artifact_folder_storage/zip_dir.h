// Packs a directory into one ZIP archive: an entry per regular file, in
// depth-first byte-wise order of names, deflated at level 9, streamed with data
// descriptors. Directories get no entry; links and special files are skipped,
// never followed.
#pragma once

#include <string>

#include "common/base/error.h"

namespace ombrel {

// Creates or truncates `archivePath` (mode 666 before the umask) and fills it
// from `sourceDir`. Files are copied in chunks, never held whole in memory.
Status zipDirBestCompression(const std::string& sourceDir, const std::string& archivePath);

}  // namespace ombrel
