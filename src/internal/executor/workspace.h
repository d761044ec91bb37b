// A task's private directory on the host, shared with its containers. The
// containers may leave behind files of other users, unreadable directories and
// symbolic links to anywhere, so removal never follows a link and opens up
// directories before it empties them.
//
// Beside each workspace lies its lock file, which the owning runner keeps
// flock()ed for the workspace's whole life, and the folder for the task's
// artifact archive. A lock that can be taken therefore means that the runner
// which made the workspace is gone (killed, out of memory, power loss), so
// that what it left may be removed without disturbing live runners that
// share the same base. Both lie outside the workspace because task code sees
// the workspace's inside.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/unique_fd.h"

namespace ombrel {

class Workspace {
 public:
  // Makes `base` with its missing parents (mode 0700: a task's files, which
  // may be setuid programs of the container's root, must not be reachable by
  // other host users), then, inside it, the held lock file and a fresh
  // directory named "ombrel-workspace-" plus a random part (mode 0700). The
  // path is made absolute (lexically) so that it can be bind-mounted.
  static Result<Workspace> create(const std::string& base);

  Workspace(Workspace&& other) noexcept;
  Workspace& operator=(Workspace&&) = delete;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  // Removes the directory and everything in it, then the files folder, and
  // the lock file last; errors are ignored.
  ~Workspace();

  const std::string& path() const { return path_; }
  // Where the task's artifact archive goes; made by whoever first needs it.
  std::string filesPath() const;

 private:
  static Result<std::optional<Workspace>> tryCreate(const std::string& base);
  Workspace(std::string path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::string path_;
  UniqueFd lock_;  // held (flock) until the lock file is gone
};

// The names every workspace shares: the directory's prefix, and the lock
// file's and the files folder's suffixes to the directory's path.
inline constexpr std::string_view kWorkspacePrefix = "ombrel-workspace-";
inline constexpr std::string_view kWorkspaceLockSuffix = ".lock";
inline constexpr std::string_view kWorkspaceFilesSuffix = ".files";
// A lock file still under its temporary name, before it is held.
inline constexpr std::string_view kNewLockPrefix = ".ombrel-lock-";
// The label every container that mounts a workspace carries: the host path of
// the workspace, whose lock tells whether the runner that made the container
// still lives.
inline constexpr std::string_view kWorkspaceLabel = "ombrel.workspace";

std::string workspaceLockPath(std::string_view workspace);
// Where the artifact archive of the workspace at `workspace` goes (Workspace::filesPath).
std::string workspaceFilesPath(std::string_view workspace);

// Whether a host user other than the runner's own (and root) can pass every
// directory from / down to `base` and so reach into the workspaces. A
// directory lets such a user pass when it grants search to others, or to its
// group when that group is not the runner's, or when it belongs to another
// user than the runner's and root (its owner may always open it up). Gives
// the base's resolved path when it is open; nullopt when it is closed, or
// missing (Workspace::create then makes it closed).
std::optional<std::string> baseOpenToOthers(const std::string& base);

// Takes the lock file at `lockPath` when no process holds it and the name
// still leads to the file that was locked; nullopt when it is held by a live
// runner, missing, or cannot be opened. The lock is held while the result lives.
std::optional<UniqueFd> takeAbandonedLock(const std::string& lockPath);

// Removes the workspace at `path`, its files folder, then its lock file. The
// caller holds the lock.
void removeWorkspace(const std::string& path);

// Removes `path` and everything below it without following symbolic links.
// Directories whose owner bits forbid the walk are opened up first. Best
// effort: whatever cannot be removed stays.
void removeTree(const std::string& path);

}  // namespace ombrel
