// The yes/no words every setting and task variable reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/base/text.h"

namespace ombrel {
namespace {

TEST(BoolWord, AcceptsTheTwoListsInAnyCaseAndNothingElse) {
  struct Case {
    std::string in;
    std::optional<bool> want;
  } cases[] = {
      {"1", true},        {"y", true},         {"Yes", true},        {" TRUE ", true}, {"\ttrue\n", true},
      {"\u00a0yes\u3000", true},  // Unicode spaces are trimmed too
      {"0", false},       {"N", false},        {"no", false},        {"False ", false},
      {"", std::nullopt}, {"t", std::nullopt}, {"off", std::nullopt}, {"yes please", std::nullopt},
      // Full-width letters lower-case to full-width ones, not to these words.
      {"\uff39\uff25\uff33", std::nullopt},
      // The only capitals outside ASCII that lower-case into it give i and k,
      // which no word holds: ASCII lower-casing decides as Unicode would.
      {"\u0130", std::nullopt}, {"\u212a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(boolWord(c.in), c.want) << quote(c.in);
}

}  // namespace
}  // namespace ombrel
