#include "internal/executor/disk_usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "common/base/dir_entries.h"
#include "common/base/unique_fd.h"

namespace ombrel {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::int64_t kBlockBytes = 512;  // st_blocks' unit, whatever the file system's block

class Walk {
 public:
  explicit Walk(int maxDepth) : maxDepth_(maxDepth) {}

  void add(const struct stat& st) {
    // A file with several names would otherwise count once per name.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !seen_.emplace(st.st_dev, st.st_ino).second) return;
    usage_.bytes += static_cast<std::int64_t>(st.st_blocks) * kBlockBytes;
  }

  // Counts the entries of the open directory `fd` (the walk's to close); what
  // cannot be listed or lstat'ed counts nothing.
  void dir(int fd, int depth) {
    const UniqueFd own(fd);
    auto names = dirNames(fd, "");
    if (!names) return;
    for (const auto& name : *names) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      add(st);
      if (!S_ISDIR(st.st_mode)) continue;
      if (depth + 1 > maxDepth_) {
        usage_.complete = false;
        continue;
      }
      const int child = ::openat(fd, name.c_str(), kDirFlags);
      if (child >= 0) dir(child, depth + 1);
    }
  }

  DiskUsage result() const { return usage_; }

 private:
  const int maxDepth_;
  DiskUsage usage_;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

DiskUsage allocatedBytes(const std::string& root, int maxDepth) {
  Walk walk(maxDepth);
  const int fd = ::open(root.c_str(), kDirFlags);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) == 0) walk.add(st);
  walk.dir(fd, 0);
  return walk.result();
}

}  // namespace ombrel
