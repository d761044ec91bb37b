/*
 * Turns text into a 64-bit integer or a double, or into a Syntax or Range error. parseInt64 takes
 * the sign off and passes the rest to parseUint64, which settles the base and gathers digits under
 * overflow checks. parseFloat64 tries the words for infinity and not-a-number, then has
 * isFloatLiteral vet the shape, so strtod gets only text known to be one whole literal. Both leave
 * the placing of underscores to underscoreOK, which needs the text with its base prefix still on.
 */
#include "common/flags/number_syntax.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "common/base/try.h"

namespace ombrel {
namespace {

// Folds an ASCII letter to lower case; other bytes never land on a letter.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexLetter(char c) { return lower(c) >= 'a' && lower(c) <= 'f'; }

// Underscores must stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // The prefix counts as a digit, so 0x_1 passes while _1 does not.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDecimalDigit(c) || (hex && isHexLetter(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses a leading underscore, a doubled one as in 1__2, and one after a dot or exponent
      // letter as in 1._5.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Catches the other side: in 1_.5 the dot follows an underscore.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Picks the base from a prefix when `base` is 0 and strips the prefix.
int resolveBase(std::string_view& digits, int base) {
  if (base != 0) return base;
  // Reads the first character, so the caller must have ruled out empty text.
  if (digits[0] != '0') return 10;
  // A bare 0x is too short for a prefix; it goes on as octal with x left over, which parseUint64
  // refuses as a digit.
  if (digits.size() >= 3) {
    switch (lower(digits[1])) {
      case 'b': digits.remove_prefix(2); return 2;
      case 'o': digits.remove_prefix(2); return 8;
      case 'x': digits.remove_prefix(2); return 16;
      default: break;
    }
  }
  // 017 leaves 17, read as 15; a lone 0 leaves nothing, and the digit loop then yields 0.
  digits.remove_prefix(1);
  return 8;
}

std::expected<std::uint64_t, NumberError> parseUint64(std::string_view s, int requestedBase) {
  if (s.empty()) return std::unexpected(NumberError::Syntax);
  // resolveBase shortens s, but underscoreOK must still see the prefix.
  const std::string_view whole = s;
  const bool base0 = requestedBase == 0;
  const auto base = static_cast<std::uint64_t>(resolveBase(s, requestedBase));
  // The smallest n whose product with base no longer fits: 1844674407370955162 for base 10.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    std::uint64_t d = 0;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (isDecimalDigit(c)) {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters give 10 to 35 whatever the base; the comparison with base below refuses those too
      // large.
      d = static_cast<std::uint64_t>(lower(c) - 'a') + 10;
    } else {
      return std::unexpected(NumberError::Syntax);
    }
    if (d >= base) return std::unexpected(NumberError::Syntax);
    if (n >= cutoff) return std::unexpected(NumberError::Range);
    n *= base;
    const std::uint64_t next = n + d;
    // The product fitted but the sum may wrap: 18446744073709551610 plus 6 becomes 0.
    if (next < n) return std::unexpected(NumberError::Range);
    n = next;
  }
  if (underscores && !underscoreOK(whole)) return std::unexpected(NumberError::Syntax);
  return n;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only the infinities take a sign; -nan gives nullopt here and then fails as a literal.
std::optional<double> specialFloat(std::string_view s) {
  if (equalsIgnoreCase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  double sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// Whether the whole text is a decimal or hexadecimal floating-point literal.
bool isFloatLiteral(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') continue;
    if (c == '.' && !sawDot) {
      sawDot = true;
      continue;
    }
    // In hexadecimal e is a digit, which is why the exponent there is marked by p.
    if (isDecimalDigit(c) || (hex && isHexLetter(c))) {
      sawDigits = true;
      continue;
    }
    break;
  }
  if (!sawDigits) return false;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent must open with a digit, so 1e, 1e+ and 1e_5 are refused.
    if (i >= s.size() || !isDecimalDigit(s[i])) return false;
    while (i < s.size() && (isDecimalDigit(s[i]) || s[i] == '_')) ++i;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its p exponent
  }
  if (i != s.size()) return false;
  return s.find('_') == std::string_view::npos || underscoreOK(s);
}

}  // namespace

std::string_view numberErrorText(NumberError e) {
  return e == NumberError::Range ? "value out of range" : "parse error";
}

std::expected<std::int64_t, NumberError> parseInt64(std::string_view text, int base) {
  if (text.empty()) return std::unexpected(NumberError::Syntax);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  ASSIGN_OR_RETURN(const std::uint64_t magnitude, parseUint64(text, base));
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The negative side reaches one further: 2^63 is accepted with a minus and out of range without.
  if (negative ? magnitude > kLimit : magnitude >= kLimit) return std::unexpected(NumberError::Range);
  // Negates in unsigned arithmetic, where 2^63 maps to itself instead of overflowing a signed
  // type.
  if (negative) return static_cast<std::int64_t>(~magnitude + 1);  // also reaches the minimum
  return static_cast<std::int64_t>(magnitude);
}

std::expected<double, NumberError> parseFloat64(std::string_view text) {
  if (const auto special = specialFloat(text)) return *special;
  if (!isFloatLiteral(text)) return std::unexpected(NumberError::Syntax);
  std::string digits;
  for (const char c : text) {
    if (c != '_') digits.push_back(c);
  }
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE could be
  // mistaken for a new one.
  errno = 0;
  const double value = std::strtod(digits.c_str(), nullptr);
  // Underflow also sets ERANGE but yields 0 or a subnormal, which is accepted.
  if (errno == ERANGE && std::isinf(value)) return std::unexpected(NumberError::Range);
  return value;
}

}  // namespace ombrel
