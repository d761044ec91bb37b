#include "common/base/memory_size.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>

#include "common/base/text.h"
#include "common/base/try.h"

namespace ombrel {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts only [+-]digits[.digits] with at least one digit: from_chars alone
// would also take exponents, "inf", "nan" and hexadecimal forms.
bool isDecimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  return digits != 0 && i == s.size();
}

Result<double> parseNumber(std::string_view s) {
  if (!isDecimalNumber(s)) return fail(fmt::format("parsing {}: invalid syntax", quote(s)));
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return fail(fmt::format("parsing {}: value out of range", quote(s)));
  if (ec != std::errc() || end != digits.data() + digits.size())
    return fail(fmt::format("parsing {}: invalid syntax", quote(s)));
  return v;
}

// The multiplier of a unit, or nothing when the unit is outside the grammar.
std::optional<double> unitFactor(std::string_view unit) {
  if (unit.empty()) return 1;
  if (unit.size() > 3) return std::nullopt;
  std::string u = asciiLower(unit);
  if (u == "b") return 1;
  static constexpr std::string_view kPrefixes = "kmgtp";
  auto pos = kPrefixes.find(u[0]);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = std::string_view(u).substr(1);
  if (!rest.empty() && rest != "b" && rest != "ib") return std::nullopt;
  return std::ldexp(1.0, 10 * static_cast<int>(pos + 1));
}

}  // namespace

Result<std::int64_t> parseMemorySize(std::string_view text) {
  auto invalidSize = [&] { return fail(fmt::format("invalid size: '{}'", text)); };
  // The number ends at the last digit, point or blank; a blank there only
  // separates number and unit and belongs to neither.
  auto sep = text.find_last_of("0123456789. ");
  if (sep == std::string_view::npos) return invalidSize();
  std::string_view number = text.substr(0, text[sep] == ' ' ? sep : sep + 1);
  std::string_view unit = text.substr(sep + 1);
  // The grammar has no exponent: "1e3" is the number 1 with the unit "e3".
  if (auto e = number.find_first_of("eE"); e != std::string_view::npos) {
    number = text.substr(0, e);
    unit = text.substr(e);
  }

  ASSIGN_OR_RETURN(const double size, parseNumber(number));
  if (size < 0) return invalidSize();
  auto factor = unitFactor(unit);
  if (!factor) return fail(fmt::format("invalid suffix: '{}'", unit));
  double bytes = size * *factor;
  // 2^63 itself does not fit; casting it or anything larger would be undefined.
  if (!(bytes < 9223372036854775808.0)) return invalidSize();
  return static_cast<std::int64_t>(bytes);
}

}  // namespace ombrel
