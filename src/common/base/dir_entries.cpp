/*
 * Lists a directory through a descriptor that is already open. dirNames collects and sorts the
 * names, then dirEntries looks each one up relative to the same descriptor, so the path serves
 * error texts only. Listing and lookup are separate steps: an entry removed between them fails the
 * read.
 */
#include "common/base/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/base/files.h"
#include "common/base/paths.h"
#include "common/base/try.h"

namespace ombrel {

Result<std::vector<std::string>> dirNames(int dirFd, std::string_view path) {
  const int own = ::dup(dirFd);  // closedir closes the descriptor it was given
  if (own < 0) return fail(fileError("open", path, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), ::closedir);
  if (!dir) {
    // Saved first, since close may overwrite errno; without a DIR the copy is still ours to close.
    const int err = errno;
    ::close(own);
    return fail(fileError("open", path, err));
  }
  // The copy shares the caller's position, which an earlier read may have moved.
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return fail(fileError("readdirent", path, errno));
  std::sort(names.begin(), names.end());  // std::string orders bytes as unsigned, like memcmp
  return names;
}

Result<std::vector<DirEntry>> dirEntries(int dirFd, std::string_view path) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, dirNames(dirFd, path));
  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (auto& name : names) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(fileError("lstat", joinPath(path, name), errno));
    // The name is moved only now, because the error text above still needs it.
    entries.push_back({.name = std::move(name),
                       .type = static_cast<mode_t>(st.st_mode & S_IFMT),
                       .size = st.st_size,
                       .dev = st.st_dev,
                       .ino = st.st_ino,
                       .links = st.st_nlink});
  }
  return entries;
}

}  // namespace ombrel
