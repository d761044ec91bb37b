// Several tasks flooding their output at once under CPU load, each stream
// checked line by line. The long run is `reliability_drive floods`.
#include <fmt/format.h>

#include "reliability/floods.h"
#include "reliability/reliability_test.h"

namespace ombrel::reliability {
namespace {

using FloodTest = ReliabilityTest;

TEST_F(FloodTest, ParallelFloodsOfEveryShapeArriveWhole) {
  const FloodReport r = runFloods({.rounds = 3});
  ASSERT_TRUE(r.ready) << "the rig or the runner did not come up";
  EXPECT_EQ(r.whole, r.tasks) << fmt::format("{} of {} bytes missing; {}", r.bytesMissing, r.bytesWritten,
                                             fmt::join(r.faults, "; "));
}

}  // namespace
}  // namespace ombrel::reliability
