/*
 * Feeds comma-separated language=count texts to parseWarmCounts and compares either the counts per
 * language or the exact error, which opens by quoting the whole input.
 */
#include "internal/executor/warm_counts.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(WarmCounts, LanguagesResolveThroughTheCatalogueAndCountsAreChecked) {
  struct Case {
    std::string text;
    WarmCounts want;  // when `error` is empty
    std::string error;
  };
  // The limit of 64 holds for one entry and again for the sum: python=40,bash=25 fails at 65
  // although both counts are allowed by themselves. A count of 0 leaves no key behind, blank text
  // gives no counts and no error, and two spellings of one language are refused, not added up. The
  // expected keys are the catalogue's names, so Py becomes python and sh becomes bash.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"   ", {}, ""},
      {"python=2,bash=1", {{"bash", 1}, {"python", 2}}, ""},
      {" Py = 3 , sh=1,", {{"bash", 1}, {"python", 3}}, ""},  // aliases, blanks, a trailing comma
      {"python=0,bash=64", {{"bash", 64}}, ""},                 // 0 keeps none
      {"cobol=1", {}, R"(invalid warm_containers "cobol=1": unknown language "cobol" in "cobol=1")"},
      {"=1", {}, R"(invalid warm_containers "=1": unknown language "" in "=1")"},
      {"python", {}, R"(invalid warm_containers "python": "python" has no count (write language=count))"},
      {"python=two",
       {},
       R"(invalid warm_containers "python=two": count "two" in "python=two" is not a whole number from 0 to 64)"},
      {"python=-1",
       {},
       R"(invalid warm_containers "python=-1": count "-1" in "python=-1" is not a whole number from 0 to 64)"},
      {"python=1.5",
       {},
       R"(invalid warm_containers "python=1.5": count "1.5" in "python=1.5" is not a whole number from 0 to 64)"},
      {"python=65",
       {},
       R"(invalid warm_containers "python=65": count "65" in "python=65" is not a whole number from 0 to 64)"},
      {"python=", {}, R"(invalid warm_containers "python=": count "" in "python=" is not a whole number from 0 to 64)"},
      {"python=40,bash=25", {}, R"(invalid warm_containers "python=40,bash=25": 65 in all, more than 64)"},
      {"python=1,py=2", {}, R"(invalid warm_containers "python=1,py=2": "python=1" and "py=2" both name "python")"},
  };
  for (const auto& c : cases) {
    auto got = parseWarmCounts(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      // Ends the test before error() is read, as a successful parse holds none.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace ombrel
