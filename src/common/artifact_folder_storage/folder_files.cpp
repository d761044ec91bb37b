#include "common/artifact_folder_storage/folder_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "common/base/files.h"
#include "common/base/paths.h"
#include "common/base/try.h"
#include "common/base/unique_fd.h"

namespace ombrel {
namespace {

constexpr std::size_t kCopyChunk = std::size_t{256} * 1024;

// The folder is ours alone; createFile keeps a link planted in it from
// redirecting the write.
constexpr mode_t kFileMode = 0644;

Status makeParent(const std::string& path) { return makeDirs(dirName(path), 0755); }

// Copies [from, to) of `in` to the same offsets of `out`.
Status copyRange(int in, int out, off_t from, off_t to, char* buf, const std::string& source,
                 const std::string& target) {
  for (off_t at = from; at < to;) {
    const ssize_t n = ::pread(in, buf, static_cast<std::size_t>(std::min<off_t>(to - at, kCopyChunk)), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileError("read", source, errno));
    if (n == 0) break;  // the file shrank meanwhile
    if (const int err = writeAll(out, std::string_view(buf, static_cast<std::size_t>(n)), at); err != 0)
      return fail(fileError("write", target, err));
    at += n;
  }
  return {};
}

}  // namespace

Status writeWholeFile(const std::string& path, std::string_view content) {
  RETURN_IF_ERROR(makeParent(path));
  return writeFile(path, content, kFileMode, ModeRule::Umasked);
}

Status copyRegularFile(const std::string& source, const std::string& target) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return fail(fileError("open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(fileError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("copy {}: not a regular file", source));

  RETURN_IF_ERROR(makeParent(target));
  ASSIGN_OR_RETURN(UniqueFd out, createFile(target, kFileMode, ModeRule::Umasked));
  auto buf = std::make_unique<char[]>(kCopyChunk);
  // Only the data is copied; holes stay holes, and the size is set at the end,
  // so a sparse file costs its data, not its size.
  const off_t size = st.st_size;
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) data = at;                // no hole support: copy the rest as data
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) hole = size;
    RETURN_IF_ERROR(copyRange(in.get(), out.get(), data, std::min(hole, size), buf.get(), source, target));
    at = hole;
  }
  if (::ftruncate(out.get(), size) != 0) return fail(fileError("truncate", target, errno));
  if (out.close() != 0) return fail(fileError("close", target, errno));
  return {};
}

}  // namespace ombrel
