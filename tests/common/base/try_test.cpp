/*
 * Drives RETURN_IF_ERROR and ASSIGN_OR_RETURN through chain(), which counts the steps it
 * completes, so that each case shows both the final value or message and how far the function got.
 */
#include "common/base/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/base/error.h"

using namespace ombrel;

namespace {

Result<std::unique_ptr<int>> make(bool ok) {
  if (!ok) return fail("no value");
  return std::make_unique<int>(7);
}

Status check(bool ok) { return ok ? Status{} : fail("check failed"); }

// Move-only values go through, errors come up unchanged, and nothing after a
// failed step runs.
Result<int> chain(bool checkOk, bool makeOk, int& steps) {
  RETURN_IF_ERROR(check(checkOk));
  ++steps;
  // unique_ptr cannot be copied, so this compiles only if the value is moved out.
  ASSIGN_OR_RETURN(auto value, make(makeOk));
  ++steps;
  return *value;
}

}  // namespace

TEST(Try, PassesTheErrorUpAndTheValueOn) {
  struct Case {
    bool checkOk, makeOk;
    int wantSteps;
    const char* wantError;
  } cases[] = {
      {true, true, 2, nullptr},
      {false, true, 0, "check failed"},
      {true, false, 1, "no value"},
  };
  for (const auto& c : cases) {
    int steps = 0;
    auto got = chain(c.checkOk, c.makeOk, steps);
    // A failed check leaves 0, a failed make 1, and success 2.
    EXPECT_EQ(steps, c.wantSteps);
    if (c.wantError == nullptr) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, 7);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}
