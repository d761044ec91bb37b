#include "internal/executor/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "common/base/dir_entries.h"
#include "common/base/logger.h"
#include "common/base/paths.h"
#include "common/base/unique_fd.h"
#include "internal/executor/workspace.h"

namespace ombrel {
namespace {

// What cannot be read holds nothing to sweep.
std::vector<std::string> entryNames(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return {};
  return dirNames(fd.get(), dir).value_or(std::vector<std::string>{});
}

bool missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Only paths that a runner could have made: a label is anybody's to set.
bool looksLikeWorkspace(const std::string& path) {
  return !path.empty() && path.front() == '/' && cleanPath(path) == path &&
         baseName(path).starts_with(kWorkspacePrefix);
}

// The workspaces whose owner is gone, each with its lock held by us, so that
// no other runner sweeping at the same time acts on them too.
class Abandoned {
 public:
  // Takes the free locks under `base`; lock files still under their temporary
  // name are removed when free, as their maker died before it could hold them.
  void claimUnder(const std::string& base) {
    base_ = base;
    for (const auto& name : entryNames(base)) {
      const std::string path = joinPath(base, name);
      if (name.starts_with(kNewLockPrefix)) {
        if (auto lock = takeAbandonedLock(path)) ::unlink(path.c_str());
      } else if (name.starts_with(kWorkspacePrefix) && name.ends_with(kWorkspaceLockSuffix)) {
        claim(path.substr(0, path.size() - kWorkspaceLockSuffix.size()));
      }
    }
  }

  // Whether the workspace's owner is gone; claims its lock when free.
  bool ownerGone(const std::string& workspace) {
    if (held_.contains(workspace) || claim(workspace)) return true;
    // Both gone: the owner came past its last clean-up step, or died there.
    // Told only in our own base, which the engine sees as we do: another
    // base may be out of our sight (a runner in a container sees only what
    // is mounted into it), and a live neighbour's task would look abandoned.
    return !base_.empty() && dirName(workspace) == base_ && missing(workspaceLockPath(workspace)) && missing(workspace);
  }

  // Removes every claimed workspace, lock last; gives how many there were.
  int removeAll() {
    for (const auto& [workspace, lock] : held_) removeWorkspace(workspace);
    const int n = static_cast<int>(held_.size());
    held_.clear();
    return n;
  }

 private:
  bool claim(const std::string& workspace) {
    auto lock = takeAbandonedLock(workspaceLockPath(workspace));
    if (!lock) return false;
    held_.emplace(workspace, std::move(*lock));
    return true;
  }

  std::string base_;
  std::map<std::string, UniqueFd> held_;
};

}  // namespace

LeftoverCounts removeLeftovers(const Context& ctx, ContainerEngine& engine, const std::string& base) {
  LeftoverCounts counts;
  Abandoned abandoned;
  if (auto absBase = absPath(base)) abandoned.claimUnder(*absBase);

  // Containers first: they may still run with the workspace mounted.
  if (auto containers = engine.containersLabelled(ctx, kWorkspaceLabel); !containers) {
    logf("code-exec: leftover containers not listed: {}", containers.error().message());
  } else {
    for (const auto& c : *containers) {
      const auto label = c.labels.find(std::string(kWorkspaceLabel));
      if (label == c.labels.end() || !looksLikeWorkspace(label->second)) continue;
      if (!abandoned.ownerGone(label->second)) continue;
      // A container gone meanwhile was removed by someone else; not counted.
      if (engine.containerRemove(ctx, c.id, {.force = true, .removeVolumes = true})) ++counts.containers;
    }
  }
  counts.workspaces = abandoned.removeAll();
  return counts;
}

}  // namespace ombrel
