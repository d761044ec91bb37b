// How much of the host's disk a task's tree takes (its workspace, or its
// container's writable layer seen from the host), for the disk and files caps.
// Task code shapes the tree, so the walk never follows a link, counts a file
// with several names once, holds at most one descriptor per level of a
// bounded depth, and stops as soon as the count is past a cap, so that its
// cost is bounded by the caps rather than by what the task made.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/context.h"

namespace ombrel {

struct DiskUsage {
  std::int64_t bytes = 0;  // allocated blocks, so a sparse file costs only its data
  std::int64_t files = 0;  // files, directories, links and the rest below the root, each inode once
  // False when part of the tree was not counted: a directory deeper than the
  // walk goes, one that could not be read, or the walk ran out of time. The
  // caller then cannot tell that the tree is within a cap.
  bool complete = true;
};

inline constexpr int kDiskWalkMaxDepth = 128;

struct DiskWalkLimits {
  // The walk stops once past either (0: none); the counts are then past it.
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  // Past it, or once the context ends, the walk stops incomplete.
  Clock::time_point deadline = Clock::time_point::max();
  int maxDepth = kDiskWalkMaxDepth;
};

// `root` and everything below it. Entries that vanish during the walk are
// skipped; a root that cannot be opened counts as incomplete.
DiskUsage measureTree(const Context& ctx, const std::string& root, const DiskWalkLimits& limits = {});

}  // namespace ombrel
