#include "internal/executor/workspace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/base/files.h"
#include "common/base/paths.h"
#include "common/base/tree_walk.h"
#include "common/base/try.h"

namespace ombrel {
namespace {

// Directories deeper than this are moved up to the top before they are
// emptied, so removal holds a bounded number of descriptors however deep a
// task nested its directories.
constexpr int kMaxOpenDepth = 48;

// Empties a tree it walks: files as they are met, each directory once its
// entries are gone. Directories deeper than the walk goes are moved up to the
// top first and emptied in a later round, so removal holds a bounded number
// of descriptors however deep a task nested its directories.
class TreeRemover : public TreeVisitor {
 public:
  explicit TreeRemover(int rootFd) : rootFd_(rootFd) {}

  void run() {
    // Each round empties what the walk reaches; parked directories are at the
    // top for the next one. A round that parks nothing is the last.
    do {
      parked_ = false;
      (void)walkTree(rootFd_, "", *this, {.maxDepth = kMaxOpenDepth, .openUp = true});  // best effort
    } while (parked_);
  }

  Result<TreeStep> visit(const TreeEntry& e) override {
    if (!S_ISDIR(e.st.st_mode)) ::unlinkat(e.dirFd, e.name.c_str(), 0);
    return TreeStep::Next;
  }

  Status leave(const TreeEntry& e) override {
    ::unlinkat(e.dirFd, e.name.c_str(), AT_REMOVEDIR);
    return {};
  }

  // What cannot be reached is left, and the removal of its directory fails.
  Status trouble(const TreeTrouble& /*t*/) override { return {}; }

  // Moves a deep directory to the top under a name nobody else uses.
  Status tooDeep(const TreeEntry& e) override {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string target = fmt::format(".ombrel-rm-{}", counter_++);
      if (::renameat2(e.dirFd, e.name.c_str(), rootFd_, target.c_str(), RENAME_NOREPLACE) == 0) {
        parked_ = true;
        return {};
      }
      if (errno != EEXIST) return {};
    }
    return {};
  }

 private:
  int rootFd_;
  bool parked_ = false;
  unsigned counter_ = 0;
};

bool lockNow(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Random names collide only by bad luck; more than a few in a row is something else.
constexpr int kCreateAttempts = 100;

}  // namespace

// One try at a fresh workspace: the held lock file first, then the directory.
// nullopt when a name was taken meanwhile (try again).
Result<std::optional<Workspace>> Workspace::tryCreate(const std::string& base) {
  // The lock is held before it gets its real name, so that no other runner
  // looking for leftovers can find it free while we live.
  std::string temp = joinPath(base, std::string(kNewLockPrefix) + "XXXXXX");
  UniqueFd lock(::mkostemp(temp.data(), O_CLOEXEC));
  if (!lock.valid()) return fail(fileError("open", temp, errno));
  // Someone sweeping leftovers took it first and will remove it.
  if (!lockNow(lock.get())) return std::optional<Workspace>();
  const std::string random = temp.substr(temp.size() - 6);
  const std::string path = joinPath(base, std::string(kWorkspacePrefix) + random);
  const std::string lockPath = workspaceLockPath(path);
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, lockPath.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    // A sweeper removed the temporary file while it was not yet held.
    if (err == ENOENT) return std::optional<Workspace>();
    ::unlink(temp.c_str());
    if (err == EEXIST) return std::optional<Workspace>();
    return fail(fileError("rename", temp, err));
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    ::unlink(lockPath.c_str());
    if (err == EEXIST) return std::optional<Workspace>();
    return fail(fileError("mkdir", path, err));
  }
  return std::optional<Workspace>(Workspace(path, std::move(lock)));
}

Result<Workspace> Workspace::create(const std::string& base) {
  // Containers bind-mount the workspace, and the engine takes only absolute host paths.
  auto absBase = absPath(base);
  RETURN_IF_ERROR(absBase);
  RETURN_IF_ERROR(makeDirs(*absBase, 0700));
  for (int attempt = 0;; ++attempt) {
    auto made = tryCreate(*absBase);
    RETURN_IF_ERROR(made);
    if (*made) return std::move(**made);
    if (attempt + 1 >= kCreateAttempts)
      return fail(fileError("mkdir", joinPath(*absBase, std::string(kWorkspacePrefix) + "*"), EEXIST));
  }
}

Workspace::Workspace(Workspace&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
  other.path_.clear();
}

Workspace::~Workspace() {
  if (!path_.empty()) removeWorkspace(path_);
}

std::string Workspace::filesPath() const { return workspaceFilesPath(path_); }

std::string workspaceFilesPath(std::string_view workspace) {
  return std::string(workspace) + std::string(kWorkspaceFilesSuffix);
}

std::string workspaceLockPath(std::string_view workspace) {
  return std::string(workspace) + std::string(kWorkspaceLockSuffix);
}

std::optional<std::string> baseOpenToOthers(const std::string& base) {
  char* resolved = ::realpath(base.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  const std::string real = resolved;
  std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  auto passable = [&](const struct stat& st) {
    if (st.st_uid != uid && st.st_uid != 0) return true;
    if ((st.st_mode & S_IXOTH) != 0) return true;
    return (st.st_mode & S_IXGRP) != 0 && st.st_gid != gid;
  };
  // From the base up to /: the first closed directory closes the way.
  for (std::string dir = real;; dir = dirName(dir)) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !passable(st)) return std::nullopt;
    if (dir == "/") break;
  }
  return real;
}

std::optional<UniqueFd> takeAbandonedLock(const std::string& lockPath) {
  UniqueFd fd(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || !lockNow(fd.get())) return std::nullopt;
  // The owner may have removed the file (its last step) between our open and
  // our lock: then the lock is of a file nobody will ever look at again.
  struct stat held {
  }, named{};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(lockPath.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino)
    return std::nullopt;
  return fd;
}

void removeWorkspace(const std::string& path) {
  // The lock goes last: while it is there, nobody else takes the remains for theirs.
  removeTree(path);
  removeTree(path + std::string(kWorkspaceFilesSuffix));
  ::unlink(workspaceLockPath(path).c_str());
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
