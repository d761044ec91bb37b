// How much of the host's disk a task's workspace takes, for the disk cap.
// Task code shapes the tree, so the walk never follows a link, counts a file
// with several names once, and holds at most one descriptor per level of a
// bounded depth.
#pragma once

#include <cstdint>
#include <string>

namespace ombrel {

struct DiskUsage {
  std::int64_t bytes = 0;  // allocated blocks, so a sparse file costs only its data
  // False when a directory lay deeper than the walk goes: what lies below it
  // was not counted, and the caller cannot tell that it is within a cap.
  bool complete = true;
};

inline constexpr int kDiskWalkMaxDepth = 128;

// The blocks allocated to `root` and everything below it. Entries that vanish
// or cannot be read during the walk are skipped.
DiskUsage allocatedBytes(const std::string& root, int maxDepth = kDiskWalkMaxDepth);

}  // namespace ombrel
