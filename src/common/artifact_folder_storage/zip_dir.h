// Packs a directory into one ZIP archive: an entry per regular file, in
// depth-first byte-wise order of names, deflated at level 9, streamed with data
// descriptors. Directories get no entry; links and special files are skipped,
// never followed: each file and directory is opened relative to its parent's
// descriptor without following links, so a swap cannot redirect a read.
//
// An entry carries its file's mode, modification time and owner, or, with
// ZipOptions::asCopies, those a plain copy made by this process would have:
// mode 0644 under its file-creation mask, the time of archiving, its owner.
// A file with several names (hard links) is stored under its first name
// only; the others are left out and listed in one warning.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/base/context.h"
#include "common/base/error.h"

namespace ombrel {

// Creates or truncates `archivePath` (mode 666 before the umask) and fills it
// from `sourceDir`. Files are copied in chunks, never held whole in memory.
Status zipDirBestCompression(const std::string& sourceDir, const std::string& archivePath);

struct ZipOptions {
  // The archive fails once it would pass this many bytes; 0: no bound.
  std::uint64_t maxBytes = 0;
  // Entries as copies' (above): for files made by someone else.
  bool asCopies = false;
  // Gets the warning line about names left out; may be empty.
  std::function<void(const std::string&)> warn;
};

// The same, stopping with the context's error once `ctx` ends: looked at
// between files and every MiB inside one. Past `options.maxBytes` it fails
// with "the archive of the artifacts grew past the artifact_limit of N bytes".
Status zipDir(const Context& ctx, const std::string& sourceDir, const std::string& archivePath,
              const ZipOptions& options = {});

}  // namespace ombrel
