#include "internal/executor/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/artifact_folder_storage/folder_files.h"
#include "common/artifact_storage/file_error.h"
#include "common/base/paths.h"

namespace ombrel {
namespace {

// Directories deeper than this are moved up to the top before they are
// emptied, so removal holds a bounded number of descriptors however deep a
// task nested its directories.
constexpr int kMaxOpenDepth = 48;

class TreeRemover {
 public:
  explicit TreeRemover(int rootFd) : rootFd_(rootFd) {}

  void run() {
    clearDir(rootFd_, 0);
    while (!parked_.empty()) {
      auto batch = std::move(parked_);
      parked_.clear();
      for (const auto& name : batch) removeEntry(rootFd_, name, 0);
    }
  }

 private:
  void clearDir(int dirFd, int depth) {
    openUp(dirFd);
    for (const auto& name : entryNames(dirFd)) removeEntry(dirFd, name, depth);
  }

  void removeEntry(int parentFd, const std::string& name, int depth) {
    if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno != EISDIR) return;
    if (depth + 1 >= kMaxOpenDepth) {
      park(parentFd, name);
      return;
    }
    int fd = openDir(parentFd, name);
    if (fd < 0) return;
    clearDir(fd, depth + 1);
    ::close(fd);
    ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
  }

  // Moves a deep directory to the top under a name nobody else uses.
  void park(int parentFd, const std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string target = fmt::format(".ombrel-rm-{}", counter_++);
      if (::renameat2(parentFd, name.c_str(), rootFd_, target.c_str(), RENAME_NOREPLACE) == 0) {
        parked_.push_back(std::move(target));
        return;
      }
      if (errno != EEXIST) return;
    }
  }

  // The owner needs all three bits to list, enter and empty a directory; as
  // root they are not needed, and for other owners the change fails harmlessly.
  static void openUp(int dirFd) {
    struct stat st {};
    if (::fstat(dirFd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
      ::fchmod(dirFd, (st.st_mode & 07777) | S_IRWXU);
  }

  static int openDir(int parentFd, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parentFd, name.c_str(), kFlags);
    if (fd < 0 && errno == EACCES &&
        ::fchmodat(parentFd, name.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
      fd = ::openat(parentFd, name.c_str(), kFlags);
    return fd;
  }

  static std::vector<std::string> entryNames(int dirFd) {
    std::vector<std::string> names;
    int own = ::dup(dirFd);
    if (own < 0) return names;
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
      ::close(own);
      return names;
    }
    while (const dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    return names;
  }

  int rootFd_;
  std::vector<std::string> parked_;
  unsigned counter_ = 0;
};

}  // namespace

Result<Workspace> Workspace::create(const std::string& base) {
  // Containers bind-mount the workspace, and the engine takes only absolute host paths.
  auto absBase = absPath(base);
  if (!absBase) return std::unexpected(absBase.error());
  if (auto st = makeDirs(*absBase, 0755); !st) return std::unexpected(st.error());
  std::string tmpl = joinPath(*absBase, "ombrel-workspace-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(fileError("mkdtemp", tmpl, errno));
  return Workspace(std::move(tmpl));
}

Workspace::Workspace(Workspace&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

Workspace::~Workspace() {
  if (!path_.empty()) removeTree(path_);
}

void removeTree(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == EACCES && ::fchmodat(AT_FDCWD, path.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
    fd = ::open(path.c_str(), kFlags);
  if (fd < 0) {
    // Not a directory (or a link to one): remove the entry itself.
    if (errno == ENOTDIR || errno == ELOOP) ::unlink(path.c_str());
    return;
  }
  TreeRemover(fd).run();
  ::close(fd);
  ::rmdir(path.c_str());
}

}  // namespace ombrel
