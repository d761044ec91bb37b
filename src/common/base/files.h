// File-system pieces every layer needs: errors that carry the operating
// system's own description ("open /path: No such file or directory"), a write
// that finishes however the kernel splits it or a signal interrupts it, a read
// to the end, file creation, and directory creation.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/unique_fd.h"

namespace ombrel {

// "<what>: <the system's description of errnum>".
Error errnoError(std::string_view what, int errnum);
// "<op> <path>: <the system's description of errnum>".
Error fileError(std::string_view op, std::string_view path, int errnum);

// Writes all of `data` at the descriptor's position, or from `offset` when it
// is not negative, again after EINTR and short writes. Returns 0, or the errno
// of the write that failed; a write that makes no progress counts as ENOSPC.
int writeAll(int fd, std::string_view data, off_t offset = -1);

// Appends what `fd` holds from its position to its end to `out`. Returns 0, or
// the errno of the read that failed.
int readAll(int fd, std::string& out);

// The whole of a small text file (a /proc or /sys entry); nothing when it
// cannot be opened or read.
std::optional<std::string> readTextFile(const std::string& path);

// Whether a created file keeps what the umask leaves of its mode, or gets
// exactly the mode (also when it existed): for a file another user must read.
enum class ModeRule { Umasked, Exact };

// Creates or truncates `path` for writing, never through a symbolic link at
// its end ("open <path>: ...", "fchmod <path>: ...").
Result<UniqueFd> createFile(const std::string& path, mode_t mode, ModeRule rule);

// createFile, then all of `content`, then close; errors name the failing step
// and the path.
Status writeFile(const std::string& path, std::string_view content, mode_t mode, ModeRule rule);

// Creates `path` and its missing parents with `mode`; an existing directory is fine.
Status makeDirs(const std::string& path, mode_t mode);

}  // namespace ombrel
