/*
 * Wraps POSIX file calls so that failures come back as values. The loops writeAll and readAll
 * return a bare errno; writeFile adds the path to it, while readTextFile reduces it to an empty
 * result. writeFile runs createFile, writeAll and close in turn and stops at the first failure,
 * which may leave a truncated or partly written file in place.
 */
#include "common/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/base/paths.h"
#include "common/base/try.h"

namespace ombrel {

Error errnoError(std::string_view what, int errnum) {
  return Error(fmt::format("{}: {}", what, std::strerror(errnum)));
}

Error fileError(std::string_view op, std::string_view path, int errnum) {
  return errnoError(fmt::format("{} {}", op, path), errnum);
}

int writeAll(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n =
        offset < 0 ? ::write(fd, data.data(), data.size()) : ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // The data is not empty here, so retrying a write of zero bytes could loop forever.
    if (n == 0) return ENOSPC;
    data.remove_prefix(static_cast<std::size_t>(n));
    // Of 10 bytes at offset 100, a write cut short at 4 goes on at 104; a negative offset stays as
    // it is and leaves the position to the kernel.
    if (offset >= 0) offset += n;
  }
  return 0;
}

int readAll(int fd, std::string& out) {
  std::array<char, 8192> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Bytes appended before a later read fails stay in the output.
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

std::optional<std::string> readTextFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  if (readAll(fd.get(), out) != 0) return std::nullopt;
  return out;
}

Result<UniqueFd> createFile(const std::string& path, mode_t mode, ModeRule rule) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(fileError("open", path, errno));
  // open applies the umask and ignores the mode of an existing file; fchmod does neither.
  if (rule == ModeRule::Exact && ::fchmod(fd.get(), mode) != 0) return fail(fileError("fchmod", path, errno));
  return fd;
}

Status writeFile(const std::string& path, std::string_view content, mode_t mode, ModeRule rule) {
  ASSIGN_OR_RETURN(UniqueFd fd, createFile(path, mode, rule));
  if (const int err = writeAll(fd.get(), content); err != 0) return fail(fileError("write", path, err));
  // Closed explicitly because a delayed write error may surface only here.
  if (fd.close() != 0) return fail(fileError("close", path, errno));
  return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fileError("mkdir", path, ENOTDIR));
  }
  // With only /a present, /a/b/c recurses up to /a, then creates /a/b and /a/b/c on the way back.
  const std::string parent = dirName(path);
  if (parent != path) {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; that is as good.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(fileError("mkdir", path, err));
  }
  return {};
}

}  // namespace ombrel
