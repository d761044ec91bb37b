// The session's timing rule.
#include "common/runner/runner.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// Checks that the heartbeat interval is half the session timeout, held between 100ms and 30s, and
// 5s when the timeout is zero or negative.
TEST(Heartbeat, IntervalFromSessionTimeout) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ms;
    // Finer than milliseconds because halving an odd timeout leaves a fraction: 201 gives 100.5ms.
    nanoseconds want;
  } cases[] = {
      {10000, 5s}, {60000, 30s},    {59998, 29999ms}, {600000, 30s}, {INT64_MAX, 30s}, {0, 5s},
      {-1, 5s},    {INT64_MIN, 5s}, {1, 100ms},       {200, 100ms},  {201, 100500us},
  };
  for (const auto& c : cases) EXPECT_EQ(heartbeatInterval(c.ms), c.want) << c.ms;
}

}  // namespace
}  // namespace ombrel
