// Text helpers shared by every subsystem: the value forms used in messages
// (%q quoting, %v of numbers, durations), numbers read back, and white-space
// and case handling.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// A text in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (invalid UTF-8 bytes as \xNN), as Go's %q prints it.
std::string quote(std::string_view s);

// A double in its shortest round-trip form; exponent form ("1e+06", "1e-05")
// when the decimal exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf".
std::string formatNumber(double v);

// A duration with unit letters, largest first: "5m0s", "1h0m0s", "1.5s", "500ms".
std::string formatDuration(std::chrono::nanoseconds d);

// The whole of `text` as a decimal integer of type T: digits, after a '-'
// only where T is signed; nullopt for anything else (white space and '+'
// included) or for a number T cannot hold.
template <std::integral T>
std::optional<T> parseInteger(std::string_view text) {
  T n{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);
std::string trimmed(std::string_view s);
bool isBlank(std::string_view s);
// The items of a `sep`-separated list, each trimmed; blank items are left out.
std::vector<std::string> splitList(std::string_view s, char sep);

// Lower case: ASCII only, and full Unicode simple case mapping.
std::string asciiLower(std::string_view s);
std::string unicodeLower(std::string_view s);

// A word in POSIX single quotes, which the shell reads back as it is: an
// embedded quote closes, is escaped, and reopens.
std::string shellQuote(std::string_view word);
// The words quoted, separated by spaces.
std::string joinQuoted(const std::vector<std::string>& words);

std::string_view boolText(bool b);
// 1/y/yes/true and 0/n/no/false, in any case and with white space around;
// nullopt for anything else. ASCII lower-casing is enough: no other capital
// lower-cases to one of these letters.
std::optional<bool> boolWord(std::string_view text);

}  // namespace ombrel
