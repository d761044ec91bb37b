// Parallel floods of output through one runner: rounds of tasks that all write
// numbered lines at once, each in its own way (large blocks, many small writes
// on both streams, one write and an immediate exit, buffered lines), while
// other threads keep every CPU busy. Each stream is compared, byte for byte,
// with what its program wrote, so a loss anywhere shows, not only at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel::reliability {

struct FloodPlan {
  int rounds = 20;
  int linesPerTask = 65536;  // 64-byte lines: 4 MiB per task, over its two streams
  bool loadCpus = true;
};

struct FloodReport {
  int tasks = 0;
  int whole = 0;                   // completed, both streams exactly as written
  std::uint64_t bytesWritten = 0;  // by the programs, both streams
  std::uint64_t bytesMissing = 0;  // written, not received
  std::vector<std::string> faults;  // one line per task that did not arrive whole
  double seconds = 0;
  bool ready = true;  // false when the rig or the runner did not come up
};

// One rig and one runner with a worker per shape; every round runs one task of
// each shape at once and waits for all of them.
FloodReport runFloods(const FloodPlan& plan);

}  // namespace ombrel::reliability
