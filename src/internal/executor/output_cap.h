// The output cap of one task: a task that prints without end would otherwise
// flood the runner's queue and the server. The stages of a task share one cap;
// each frame of container output takes its share before it is delivered.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrel {

class OutputCap {
 public:
  // `limit` bytes in all, both stages and both streams together.
  explicit OutputCap(std::uint64_t limit) : limit_(limit) {}
  OutputCap(const OutputCap&) = delete;
  OutputCap& operator=(const OutputCap&) = delete;

  struct Share {
    std::size_t keep = 0;     // bytes of the block to deliver, from its start
    bool firstCut = false;    // this block is the first to lose bytes: the notice follows it
  };
  // Safe from any thread; the blocks are counted in the order they arrive here.
  Share take(std::size_t n);

  // What the task's stderr gets once, after the last delivered byte.
  std::string notice() const;
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};  // bytes offered so far, delivered or not
};

}  // namespace ombrel
