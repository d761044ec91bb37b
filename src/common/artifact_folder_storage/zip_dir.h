// Packs a directory into one ZIP archive: an entry per regular file, in
// depth-first byte-wise order of names, deflated at level 9, streamed with data
// descriptors. Directories get no entry; links and special files are skipped,
// never followed: each file and directory is opened relative to its parent's
// descriptor without following links, so a swap cannot redirect a read.
#pragma once

#include <string>

#include "common/base/context.h"
#include "common/base/error.h"

namespace ombrel {

// Creates or truncates `archivePath` (mode 666 before the umask) and fills it
// from `sourceDir`. Files are copied in chunks, never held whole in memory.
Status zipDirBestCompression(const std::string& sourceDir, const std::string& archivePath);

// The same, stopping with the context's error once `ctx` ends: looked at
// between files and every MiB inside one.
Status zipDir(const Context& ctx, const std::string& sourceDir, const std::string& archivePath);

}  // namespace ombrel
