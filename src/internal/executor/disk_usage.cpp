#include "internal/executor/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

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

  // Counts the entries of the open directory `fd` (the walk's to close).
  void dir(int fd, int depth) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      add(st);
      if (!S_ISDIR(st.st_mode)) continue;
      if (depth + 1 > maxDepth_) {
        usage_.complete = false;
        continue;
      }
      const int child = ::openat(::dirfd(d), e->d_name, kDirFlags);
      if (child >= 0) dir(child, depth + 1);
    }
    ::closedir(d);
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
