/*
 * Walks a directory tree depth first: each level lists its open directory, lstats every name
 * relative to that descriptor, shows the entry to the visitor and recurses into the directories it
 * can open. Three outcomes travel up the recursion: an error ends the walk, true means a visit
 * asked to stop, and false means the level is done. Failures to list, lstat or open go to the
 * visitor's trouble(), which decides whether the walk goes on.
 */
#include "common/base/tree_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/base/dir_entries.h"
#include "common/base/files.h"
#include "common/base/try.h"
#include "common/base/unique_fd.h"

namespace ombrel {
namespace {

// O_DIRECTORY and O_NOFOLLOW make the open itself fail when a name was swapped for a file or a
// link after its lstat; dir() takes those errors as a vanished directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joined(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a).append("/").append(b);
  return s;
}

class Walker {
 public:
  Walker(std::string_view rootPath, TreeVisitor& visitor, const TreeWalkOptions& options)
      : rootPath_(rootPath), visitor_(visitor), options_(options) {}

  // Ok(true) when a visit asked to stop.
  Result<bool> dir(int dirFd, const std::string& dirPath, int depth) {
    // Opening is not enough for a removal: a directory of mode 0500 can be listed, but its entries
    // cannot be removed without the owner's write bit.
    if (options_.openUp) openUp(dirFd);
    auto names = dirNames(dirFd, joined(rootPath_, dirPath));
    if (!names) {
      RETURN_IF_ERROR(visitor_.trouble({.error = names.error()}));
      return false;
    }
    for (const std::string& name : *names) {
      const std::string path = joined(dirPath, name);
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) continue;  // removed since it was listed
        RETURN_IF_ERROR(visitor_.trouble({fileError("lstat", joined(rootPath_, path), err)}));
        continue;
      }
      // The entry only refers to this iteration's name, path and stat, so a visitor that needs
      // them later must copy them.
      const TreeEntry entry{.dirFd = dirFd, .name = name, .path = path, .st = st, .depth = depth};
      ASSIGN_OR_RETURN(const TreeStep step, visitor_.visit(entry));
      if (step == TreeStep::Stop) return true;
      if (step == TreeStep::Skip || !S_ISDIR(st.st_mode)) continue;
      // With maxDepth 0 the root's entries are visited, but a directory among them has 0 + 1 > 0
      // and is reported instead of entered.
      if (depth + 1 > options_.maxDepth) {
        RETURN_IF_ERROR(visitor_.tooDeep(entry));
        continue;
      }
      UniqueFd child(openDir(dirFd, name));
      if (!child.valid()) {
        // Became a link or a file, or went, since it was listed: skipped, as links are.
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR || err == ENOENT) continue;
        RETURN_IF_ERROR(visitor_.trouble({fileError("open", joined(rootPath_, path), err)}));
        continue;
      }
      ASSIGN_OR_RETURN(const bool stop, dir(child.get(), path, depth + 1));
      if (stop) return true;
      // Closed before leave(), so that the walk holds no descriptor on a directory the visitor may
      // now remove.
      child.close();
      RETURN_IF_ERROR(visitor_.leave(entry));
    }
    return false;
  }

 private:
  static void openUp(int dirFd) {
    struct stat st {};
    // Adds the owner bits and keeps the others: 0550 becomes 0750.
    if (::fstat(dirFd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(dirFd, (st.st_mode & 07777) | S_IRWXU);
  }

  int openDir(int parentFd, const std::string& name) const {
    int fd = ::openat(parentFd, name.c_str(), kDirFlags);
    if (fd < 0 && errno == EACCES && options_.openUp &&
        ::fchmodat(parentFd, name.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
      fd = ::openat(parentFd, name.c_str(), kDirFlags);
    return fd;
  }

  std::string_view rootPath_;
  TreeVisitor& visitor_;
  const TreeWalkOptions& options_;
};

}  // namespace

Status TreeVisitor::trouble(const TreeTrouble& t) { return fail(t.error); }

// A walk ended by Stop and one that ran to its end both return success; the flag from dir() is
// dropped here.
Status walkTree(int rootFd, std::string_view rootPath, TreeVisitor& visitor, const TreeWalkOptions& options) {
  Walker walker(rootPath, visitor, options);
  RETURN_IF_ERROR(walker.dir(rootFd, std::string(), 0));
  return {};
}

}  // namespace ombrel
