// A task's private directory on the host, shared with its containers. The
// containers may leave behind files of other users, unreadable directories and
// symbolic links to anywhere, so removal never follows a link and opens up
// directories before it empties them.
#pragma once

#include <string>

#include "common/base/error.h"

namespace ombrel {

class Workspace {
 public:
  // Makes `base` with its missing parents (mode 0755), then a fresh directory
  // named "ombrel-workspace-" plus a random part inside it (mode 0700). The
  // path is made absolute (lexically) so that it can be bind-mounted.
  static Result<Workspace> create(const std::string& base);

  Workspace(Workspace&& other) noexcept;
  Workspace& operator=(Workspace&&) = delete;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  // Removes the directory and everything in it; errors are ignored.
  ~Workspace();

  const std::string& path() const { return path_; }

 private:
  explicit Workspace(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Removes `path` and everything below it without following symbolic links.
// Directories whose owner bits forbid the walk are opened up first. Best
// effort: whatever cannot be removed stays.
void removeTree(const std::string& path);

}  // namespace ombrel
