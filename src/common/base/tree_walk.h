// Walking a directory tree that someone else shapes (task code): every
// directory is opened relative to its parent's descriptor and never through a
// link, so that a link or a swapped directory cannot lead the walk outside the
// tree; names come sorted by bytes; at most one descriptor is held per level,
// and the depth is bounded by the caller.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

struct TreeEntry {
  int dirFd;                // the open directory that holds the entry; the walk's
  const std::string& name;  // within dirFd
  const std::string& path;  // from the root, "/"-separated, without a leading "/"
  const struct stat& st;    // as lstat sees it
  int depth;                // 0: an entry of the root itself
};

// What a visit asks of the walk next.
enum class TreeStep {
  Next,  // go on; a directory is entered
  Skip,  // go on without entering the directory
  Stop,  // end the walk with success
};

// Where a walk could not go: an entry that could not be lstat'ed, a directory
// that could not be opened or listed. An entry removed after its directory
// was listed is no trouble: the walk passes over it.
struct TreeTrouble {
  // Names the call and the root's path joined with the entry's: "lstat <path>: ...".
  Error error;
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Each entry, before anything below it.
  virtual Result<TreeStep> visit(const TreeEntry& entry) = 0;
  // A directory that was entered, after its entries.
  virtual Status leave(const TreeEntry& /*entry*/) { return {}; }
  // Success skips what could not be reached and goes on; an error ends the walk with it.
  virtual Status trouble(const TreeTrouble& t);
  // A directory deeper than the walk goes: not entered. Success goes on.
  virtual Status tooDeep(const TreeEntry& /*entry*/) { return {}; }
};

struct TreeWalkOptions {
  // A directory whose entries would lie deeper than this (the root's own lie
  // at depth 0) is not entered (tooDeep).
  int maxDepth = INT_MAX;
  // A directory whose owner bits forbid listing or entering it gets them
  // (S_IRWXU) before it is opened: for a removal, which must empty it.
  bool openUp = false;
};

// Walks what lies below the directory open at `rootFd` (the caller's, left
// open), depth first. `rootPath` only names entries in TreeTrouble.
Status walkTree(int rootFd, std::string_view rootPath, TreeVisitor& visitor, const TreeWalkOptions& options = {});

}  // namespace ombrel
