/*
 * Feeds block sizes in turn to a 10-byte cap, checking what each block keeps and which one is
 * flagged, then checks the notice text.
 */
#include "internal/executor/output_cap.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ombrel {
namespace {

TEST(OutputCap, CutsTheCrossingBlockAndFlagsOnlyTheFirstLoss) {
  struct Case {
    std::string name;
    std::vector<std::size_t> blocks;
    std::vector<std::size_t> kept;
    int firstCutAt;  // index of the block the notice follows; -1: none
  };
  // For 7, 5, 9 the first block leaves 3 bytes, so the second keeps 3 and is flagged; the third
  // keeps 0, unflagged.
  const std::vector<Case> cases = {
      {"under the limit", {3, 4}, {3, 4}, -1},      {"exactly the limit loses nothing", {6, 4}, {6, 4}, -1},
      {"one byte past", {6, 4, 1}, {6, 4, 0}, 2},   {"crossing block is cut", {7, 5, 9}, {7, 3, 0}, 1},
      {"first block alone crosses", {25}, {10}, 0}, {"empty blocks count nothing", {0, 10, 0, 2}, {0, 10, 0, 0}, 3},
  };
  for (const auto& c : cases) {
    // Takes add up within one cap, so each case needs its own.
    OutputCap cap(10);
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      const auto share = cap.take(c.blocks[i]);
      EXPECT_EQ(share.keep, c.kept[i]) << c.name << ", block " << i;
      // Compared on every block, so a repeated flag fails too.
      EXPECT_EQ(share.firstCut, static_cast<int>(i) == c.firstCutAt) << c.name << ", block " << i;
    }
  }
}

TEST(OutputCap, NoticeNamesTheLimitInBytes) {
  EXPECT_EQ(OutputCap(1048576).notice(),
            "\n[output truncated: the task's output reached the limit of 1048576 bytes; the rest is discarded]\n");
}

}  // namespace
}  // namespace ombrel
