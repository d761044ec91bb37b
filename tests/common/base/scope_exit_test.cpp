/*
 * Checks that a ScopeExit calls its function once when its block ends, normally or by an
 * exception, and not after release().
 */
#include "common/base/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace ombrel;

TEST(ScopeExit, RunsOnEveryWayOutUnlessReleased) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    ScopeExit guard([&] { ++runs; });
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    ScopeExit guard([&] { ++runs; });
    guard.release();
  }
  EXPECT_EQ(runs, 2);
}
