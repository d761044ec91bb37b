/*
 * Tests command-line parsing from the bottom up: number texts, the three-state boolean, the flag
 * set built on them, and the registration of the real settings flags. Registering a flag returns a
 * pointer, and a later parse writes the value that the caller then reads through it, so
 * registration has to come before parsing. Parsing ends with Ok, Help or Error, and stops at the
 * first argument that decides this or is not a flag. Refused texts carry either a syntax or a
 * range error, which ends up in the message for the user.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/config_flags.h"
#include "common/flags/flag_set.h"
#include "common/flags/number_syntax.h"
#include "common/flags/optional_bool.h"

namespace ombrel {
namespace {

using Outcome = ParseResult::Outcome;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct IntCase {
  std::string text;
  int base;
  std::optional<std::int64_t> value;  // nullopt: refused with `error`
  // Syntax is the default, so only cases that overflow have to name their error.
  NumberError error = NumberError::Syntax;
};

TEST(NumberSyntax, Integers) {
  // Base 0 lets the prefix choose the base, so 017 is 1 * 8 + 7 = 15 and 08 is refused because 8
  // is no octal digit. In base 10 a leading zero means nothing and 064 is 64. The negative range
  // reaches one further than the positive, so -9223372036854775808 fits while the same digits
  // without the sign overflow.
  const std::vector<IntCase> cases = {
      {"42", 0, 42},
      {"+42", 0, 42},
      {"-42", 0, -42},
      {"0", 0, 0},
      {"0x1F", 0, 31},
      {"0X1f", 0, 31},
      {"0o17", 0, 15},
      {"0b101", 0, 5},
      {"017", 0, 15},  // a leading 0 means octal
      {"-0x10", 0, -16},
      {"1_000", 0, 1000},
      {"0x_ff", 0, 255},  // an underscore may follow the prefix
      {"0_7", 0, 7},
      {"9223372036854775807", 0, kMax},
      {"-9223372036854775808", 0, kMin},
      {"9223372036854775808", 0, std::nullopt, NumberError::Range},
      {"-9223372036854775809", 0, std::nullopt, NumberError::Range},
      {"99999999999999999999999", 0, std::nullopt, NumberError::Range},
      {"", 0, std::nullopt},
      {"-", 0, std::nullopt},
      {"08", 0, std::nullopt},
      {"0x", 0, std::nullopt},
      {"0b2", 0, std::nullopt},
      {"1__0", 0, std::nullopt},
      {"_10", 0, std::nullopt},
      {"10_", 0, std::nullopt},
      {"1.5", 0, std::nullopt},
      {" 1", 0, std::nullopt},
      {"1 ", 0, std::nullopt},
      {"+-1", 0, std::nullopt},
      {"5000ms", 0, std::nullopt},
      // Base 10 takes neither prefixes nor underscores.
      {"-64", 10, -64},
      {"064", 10, 64},
      {"0x10", 10, std::nullopt},
      {"1_0", 10, std::nullopt},
      {"9223372036854775808", 10, std::nullopt, NumberError::Range},
  };
  for (const auto& c : cases) {
    const auto got = parseInt64(c.text, c.base);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      // The message reads *got only when the assertion fails, which is exactly when there is a
      // value to read.
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(NumberSyntax, Floats) {
  // A hexadecimal float needs a binary exponent: 0x1p-2 is 1 / 4 = 0.25, while 0x1 is refused
  // below. Too small a number quietly becomes 0, but too large a one is a range error.
  const std::vector<std::pair<std::string, double>> accepted = {
      {"1", 1},         {"1.5", 1.5},        {".5", 0.5},      {"5.", 5},     {"2e0", 2},
      {"-2.5E+1", -25}, {"1_000.5", 1000.5}, {"0x1p-2", 0.25}, {"1e-400", 0},
  };
  for (const auto& [text, want] : accepted) {
    const auto got = parseFloat64(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  EXPECT_TRUE(std::isinf(*parseFloat64("+Inf")));
  EXPECT_TRUE(std::isinf(*parseFloat64("-infinity")));
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(*parseFloat64("NaN")));

  for (const std::string text : {"", ".", "e5", "1e", "1.2.3", "abc", "0x1", "1_.5", " 1", "1 ", "+nan", "1,5"}) {
    const auto got = parseFloat64(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), NumberError::Syntax) << text;
  }
  EXPECT_EQ(parseFloat64("1e400").error(), NumberError::Range);
}

TEST(OptionalBool, SetAcceptsOnlyTheStrictWords) {
  for (const std::string word : {"1", "t", "T", "TRUE", "true", "True"}) {
    OptionalBool b;
    ASSERT_TRUE(b.Set(word).has_value()) << word;
    EXPECT_TRUE(b.IsSet);
    EXPECT_TRUE(b.Value);
    EXPECT_EQ(b.String(), "true");
  }
  for (const std::string word : {"0", "f", "F", "FALSE", "false", "False"}) {
    // Starts as true but unset, the reverse of the expected result, so Set has to write both
    // fields.
    OptionalBool b{true, false};
    ASSERT_TRUE(b.Set(word).has_value()) << word;
    EXPECT_TRUE(b.IsSet);
    EXPECT_FALSE(b.Value);
    EXPECT_EQ(b.String(), "false");
  }
  // One object goes through all the refused words, so a change made by any of them would show in
  // the checks after the loop.
  OptionalBool b{true, true};
  for (const std::string word : {"yes", "tRUE", "", " true", "2"}) {
    EXPECT_FALSE(b.Set(word).has_value()) << word;
  }
  EXPECT_TRUE(b.Value);  // refusals leave both fields alone
  EXPECT_TRUE(b.IsSet);
  EXPECT_EQ(b.Set("yes").error().message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_EQ(OptionalBool{}.String(), "");
}

// A small set with one flag of every kind.
struct Flags {
  // The set must stay the first member: members are initialized in the order they are declared,
  // and the pointers below come from calls on it.
  FlagSet set;
  std::string* url = set.addString("url", "Service URL");
  std::int64_t* count = set.addInt64("count", "Count");
  double* cpus = set.addFloat64("cpus", "CPUs");
  OptionalBool* insecure = set.addOptionalBool("insecure", "Insecure");

  ParseResult parse(std::vector<std::string> args) { return set.parse(args); }
};

TEST(FlagSet, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    std::int64_t count;
    bool insecureSet;
    bool insecure;
  };
  // One dash or two mean the same, and only the first = splits name from value. "--", "-" and a
  // plain word end parsing without an error, so the -count=1 after them is not read and count
  // stays 0. A bare boolean means true and never takes the next argument.
  const std::vector<Case> cases = {
      {{"-url", "a"}, "a", 0, false, false},
      {{"--url", "a"}, "a", 0, false, false},
      {{"-url=a"}, "a", 0, false, false},
      {{"--url=a=b"}, "a=b", 0, false, false},
      {{"-url="}, "", 0, false, false},
      {{"-url", "-count"}, "-count", 0, false, false},  // the next argument is the value, whatever it is
      {{"-url=a", "-url=b"}, "b", 0, false, false},      // last wins
      {{"-count", "0x10"}, "", 16, false, false},
      {{"-count=-3"}, "", -3, false, false},
      {{"-insecure"}, "", 0, true, true},
      {{"--insecure=false"}, "", 0, true, false},
      {{"-insecure", "false", "-url=a"}, "", 0, true, true},  // "false" is not a flag: parsing stops
      {{"-url=a", "--", "-count=1"}, "a", 0, false, false},
      {{"-url=a", "-", "-count=1"}, "a", 0, false, false},
      {{"rest", "-url=a"}, "", 0, false, false},
      {{}, "", 0, false, false},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, since parsed values stay in it.
    Flags f;
    const auto r = f.parse(c.args);
    const std::string label = testing::PrintToString(c.args);
    ASSERT_EQ(r.outcome, Outcome::Ok) << label << ": " << r.error;
    EXPECT_EQ(*f.url, c.url) << label;
    EXPECT_EQ(*f.count, c.count) << label;
    EXPECT_EQ(f.insecure->IsSet, c.insecureSet) << label;
    EXPECT_EQ(f.insecure->Value, c.insecure) << label;
  }
  Flags f;
  ASSERT_EQ(f.parse({"-cpus", ".5"}).outcome, Outcome::Ok);
  EXPECT_EQ(*f.cpus, 0.5);
}

TEST(FlagSet, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string error;
  };
  // Messages name the flag with one dash and without its value, however it was typed. The first
  // problem or help request decides: -help before -nope gives Help, and -nope before -h gives
  // Error. "-insecure=" supplies an empty word, which is refused, unlike the bare -insecure.
  const std::vector<Case> cases = {
      {{"-nope"}, Outcome::Error, "flag provided but not defined: -nope"},
      {{"--nope=1"}, Outcome::Error, "flag provided but not defined: -nope"},
      {{"-url"}, Outcome::Error, "flag needs an argument: -url"},
      {{"-count"}, Outcome::Error, "flag needs an argument: -count"},
      {{"---x"}, Outcome::Error, "bad flag syntax: ---x"},
      {{"-=x"}, Outcome::Error, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::Error, "bad flag syntax: --=x"},
      {{"-count=12ab"}, Outcome::Error, "invalid value \"12ab\" for flag -count: parse error"},
      {{"-count", "9223372036854775808"},
       Outcome::Error,
       "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"-cpus=abc"}, Outcome::Error, "invalid value \"abc\" for flag -cpus: parse error"},
      {{"-cpus=1e400"}, Outcome::Error, "invalid value \"1e400\" for flag -cpus: value out of range"},
      {{"-insecure=yes"},
       Outcome::Error,
       "invalid boolean value \"yes\" for -insecure: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{"-insecure="},
       Outcome::Error,
       "invalid boolean value \"\" for -insecure: strconv.ParseBool: parsing \"\": invalid syntax"},
      {{"-h"}, Outcome::Help, ""},
      {{"--help"}, Outcome::Help, ""},
      {{"-url=a", "-help", "-nope"}, Outcome::Help, ""},
      {{"-nope", "-h"}, Outcome::Error, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    Flags f;
    const auto r = f.parse(c.args);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << label;
    EXPECT_EQ(r.error, c.error) << label;
  }
}

TEST(FlagSet, UsageListsFlagsByNameWithKindAndHelp) {
  Flags f;
  // The list is sorted by name, so url comes last although it was added first. A boolean shows no
  // kind, since it needs no value.
  EXPECT_EQ(f.set.usage("prog"),
            "Usage of prog:\n"
            "  -count int\n    \tCount\n"
            "  -cpus float\n    \tCPUs\n"
            "  -insecure\n    \tInsecure\n"
            "  -url string\n    \tService URL\n");
}

TEST(FlagSet, RegisteringANameTwiceAborts) {
  // The abort happens in a child process, and its standard error is matched against the text. The
  // two flags differ in kind, so the name alone makes the clash.
  EXPECT_DEATH(
      {
        FlagSet set;
        set.addString("url", "a");
        set.addInt64("url", "b");
      },
      "flag redefined: url");
}

TEST(ConfigFlags, RegisteredFlagsFillTheirFields) {
  FlagSet set;
  const ConfigFlags f = registerConfigFlags(set);
  const auto r = set.parse(std::vector<std::string>{
      "-config=c.yaml", "-url=u", "-name=n", "-artifact-tmp=a", "-insecure", "-untagged=false", "-temporary=1",
      "-token=t", "-session-timeout=1", "-task-timeout=2", "-concurrency=3", "-tags=x,y", "-description=d"});
  ASSERT_EQ(r.outcome, Outcome::Ok) << r.error;
  EXPECT_EQ(*f.ConfigFile, "c.yaml");
  EXPECT_EQ(*f.URL, "u");
  EXPECT_EQ(*f.Name, "n");
  EXPECT_EQ(*f.ArtifactTmp, "a");
  EXPECT_TRUE(f.Insecure->IsSet && f.Insecure->Value);
  // An unset flag also has a false Value, so IsSet is needed to show that the false was given.
  EXPECT_TRUE(f.Untagged->IsSet && !f.Untagged->Value);
  EXPECT_TRUE(f.Temporary->IsSet && f.Temporary->Value);
  EXPECT_EQ(*f.Token, "t");
  EXPECT_EQ(*f.SessionTimeout, 1);
  EXPECT_EQ(*f.TaskTimeout, 2);
  EXPECT_EQ(*f.Concurrency, 3);
  EXPECT_EQ(*f.Tags, "x,y");
  EXPECT_EQ(*f.Description, "d");
}

}  // namespace
}  // namespace ombrel
