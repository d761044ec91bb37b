/*
 * Checks the parsing of memory sizes such as "1.5GiB" into a count of bytes. One table pairs
 * accepted texts with exact values, the other pairs refused texts with the full error message, so
 * a change of wording fails here too.
 */
#include "common/base/memory_size.h"

#include <gtest/gtest.h>

#include <string>

using namespace ombrel;

// Units are powers of 1024 in any case, with or without "b" or "ib": 1.5GiB is 1.5 * 1073741824 =
// 1610612736. 0.0001k is 0.1024 bytes and is cut to 0. 8191p is 2^63 - 2^50, which still fits the
// signed 64-bit result.
TEST(MemorySize, ConvertsNumbersAndUnits) {
  struct Case {
    const char* in;
    std::int64_t want;
  } cases[] = {
      {"512m", 536870912},
      {"512M", 536870912},
      {"100", 100},
      {"100b", 100},
      {"100B", 100},
      {"1k", 1024},
      {"1kb", 1024},
      {"1KiB", 1024},
      {"1.5GiB", 1610612736},
      {"1.5 g", 1610612736},
      {"2 MB", 2097152},
      {"1t", 1099511627776},
      {"1p", 1125899906842624},
      {"0.5k", 512},
      {"1.7", 1},       // cut, not rounded
      {"0.0001k", 0},
      {"5.", 5},
      {".5k", 512},
      {"+1k", 1024},
      {"512 ", 512},    // the blank separates number from an empty unit
      {"0", 0},
      {"-0", 0},
      {"7.99p", 8995940255672566},
      {"8191p", 9222246136947933184},
  };
  for (const auto& c : cases) {
    auto got = parseMemorySize(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// One blank may part number and unit, and it is the last one that counts: "5 mib " leaves "5 mib"
// as the number, and "5  m" leaves "5 " with a blank too many.
TEST(MemorySize, RejectsWithItsOwnTexts) {
  // Four hundred zeros go past the range of a double, about 1.8e308. The strings are named because
  // the table keeps only pointers into them.
  static const std::string kHuge = "1" + std::string(400, '0');
  static const std::string kHugeError = "parsing \"" + kHuge + "\": value out of range";
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "invalid size: ''"},
      {"m", "invalid size: 'm'"},
      {"abc", "invalid size: 'abc'"},
      {"-1m", "invalid size: '-1m'"},
      {"-5", "invalid size: '-5'"},
      {"8192p", "invalid size: '8192p'"},  // 2^63 bytes does not fit
      {"1e3", "invalid suffix: 'e3'"},  // no exponents
      {"2e1g", "invalid suffix: 'e1g'"},
      {"1.5E+2", "invalid suffix: 'E+2'"},
      {"5x", "invalid suffix: 'x'"},
      {"5Ki", "invalid suffix: 'Ki'"},
      {"5kbb", "invalid suffix: 'kbb'"},
      {"5bb", "invalid suffix: 'bb'"},
      {"5kibs", "invalid suffix: 'kibs'"},
      {"5 mib ", "parsing \"5 mib\": invalid syntax"},
      {"m512", "parsing \"m512\": invalid syntax"},
      {" 512m", "parsing \" 512\": invalid syntax"},
      {"5  m", "parsing \"5 \": invalid syntax"},
      {"1.2.3m", "parsing \"1.2.3\": invalid syntax"},
      {".", "parsing \".\": invalid syntax"},
      {"nan m", "parsing \"nan\": invalid syntax"},
      {"9e", "invalid suffix: 'e'"},
      {kHuge.c_str(), kHugeError.c_str()},
  };
  for (const auto& c : cases) {
    auto got = parseMemorySize(c.in);
    // The streamed *got is evaluated only when the assertion fails, which is when a value exists.
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}
