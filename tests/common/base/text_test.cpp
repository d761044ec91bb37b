// Text forms: quoting, numbers both ways, durations, trimming and
// lower-casing, and the yes/no words every setting and task variable reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
      {"1", true},
      {"y", true},
      {"Yes", true},
      {" TRUE ", true},
      {"\ttrue\n", true},
      {"\u00a0yes\u3000", true},  // Unicode spaces are trimmed too
      {"0", false},
      {"N", false},
      {"no", false},
      {"False ", false},
      {"", std::nullopt},
      {"t", std::nullopt},
      {"off", std::nullopt},
      {"yes please", std::nullopt},
      // Full-width letters lower-case to full-width ones, not to these words.
      {"\uff39\uff25\uff33", std::nullopt},
      // The only capitals outside ASCII that lower-case into it give i and k,
      // which no word holds: ASCII lower-casing decides as Unicode would.
      {"\u0130", std::nullopt},
      {"\u212a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(boolWord(c.in), c.want) << quote(c.in);
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"héllo", "\"héllo\""},
      {"\u00a0", R"("\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, NumberForms) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {3, "3"},
      {-42, "-42"},
      {100000, "100000"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.00001, "1e-05"},
      {1.5, "1.5"},
      {2.25, "2.25"},
      {0, "0"},
      {1e21, "1e+21"},
      {123456.5, "123456.5"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.in), c.want) << c.in;
}

// The whole text or nothing: a number with anything after it, a line's end
// included, is not read as the number before it.
TEST(ParseInteger, TakesOnlyTheWholeTextAsANumberOfTheType) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> asSigned;
    std::optional<std::uint64_t> asUnsigned;
  } cases[] = {
      {"0", 0, 0},
      {"4194304", 4194304, 4194304},
      {"-3", -3, std::nullopt},
      {"+3", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"12x", std::nullopt, std::nullopt},
      {"12\n", std::nullopt, std::nullopt},
      {" 12", std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808U},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInteger<std::int64_t>(c.in), c.asSigned) << quote(c.in);
    EXPECT_EQ(parseInteger<std::uint64_t>(c.in), c.asUnsigned) << quote(c.in);
  }
}

TEST(Text, DurationForms) {
  using std::chrono::milliseconds;
  EXPECT_EQ(formatDuration(milliseconds(300000)), "5m0s");
  EXPECT_EQ(formatDuration(std::chrono::hours(1)), "1h0m0s");
  EXPECT_EQ(formatDuration(milliseconds(604800000)), "168h0m0s");
  EXPECT_EQ(formatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(formatDuration(milliseconds(500)), "500ms");
  EXPECT_EQ(formatDuration(milliseconds(61001)), "1m1.001s");
  EXPECT_EQ(formatDuration(std::chrono::nanoseconds(0)), "0s");
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(trimSpace(" \t a b \n"), "a b");
  EXPECT_EQ(trimSpace("\u00a0x\u3000"), "x");
  EXPECT_TRUE(isBlank(" \r\n"));
  EXPECT_EQ(unicodeLower("PyTHON ÄÖ"), "python äö");
}

}  // namespace
}  // namespace ombrel
