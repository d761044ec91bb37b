/*
 * Decides whether environment and flag text counts as given, parses environment numbers, and
 * formats values for the start-up line. The environment layer asks envText first, then hands
 * number text to envInt or envDouble. An empty optional makes that layer leave the field alone, so
 * an unreadable variable does not erase what the file set.
 */
#include "common/config/settings_table.h"

#include <cstdlib>
#include <limits>

#include "common/base/text.h"
#include "common/flags/number_syntax.h"

namespace ombrel::settings_detail {
namespace {

bool given(std::string_view text, ReadRule rule) {
  return rule == ReadRule::TextBlankUnset ? !isBlank(text) : !text.empty();
}

// "5000ms" gives 5000; underscores among the digits, overflow and values
// below 1 give nothing.
std::optional<std::int64_t> leadingPositiveInt(std::string_view s) {
  s = trimSpace(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::size_t end = s.find_first_not_of("0123456789_");
  const std::string_view digits = s.substr(0, end);
  // The run was cut with underscores included, so "5_000ms" is refused here rather than read as 5.
  if (digits.empty() || digits.find('_') != std::string_view::npos) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : digits) {
    const int d = c - '0';
    // Tested before multiplying, so n cannot overflow. With n at 922337203685477580 a digit 7
    // passes and gives the largest 64-bit value; an 8 lowers the limit to 922337203685477579 and
    // is refused.
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (negative || n == 0) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string> envText(std::string_view name, ReadRule rule) {
  // getenv needs a terminated string, which a view does not promise, so the name is copied.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !given(v, rule)) return std::nullopt;
  return std::string(v);  // kept untrimmed
}

bool flagTextGiven(const std::string& text, ReadRule rule) { return given(text, rule); }

std::optional<std::int64_t> envInt(std::string_view text, ReadRule rule) {
  if (rule == ReadRule::LenientPositive) return leadingPositiveInt(text);
  // Any sign: the defaults step replaces what is out of range.
  if (auto n = parseInt64(trimSpace(text), 10)) return *n;
  return std::nullopt;
}

std::optional<double> envDouble(std::string_view text) {
  if (auto d = parseFloat64(trimSpace(text))) return *d;
  return std::nullopt;
}

std::string showText(const std::string& v, Show show) {
  if (show == Show::Masked) return v.empty() ? "" : "***";
  return v;
}

std::string showInt(std::int64_t v) { return std::to_string(v); }

std::string showDouble(double v) { return formatNumber(v); }

std::string_view startupLabel(std::string_view env) {
  constexpr std::string_view kCodePrefix = "CODE_";
  return env.starts_with(kCodePrefix) ? env.substr(kCodePrefix.size()) : env;
}

}  // namespace ombrel::settings_detail
