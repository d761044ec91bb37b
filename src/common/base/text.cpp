/*
 * Turns values into message text, and trims, splits, re-cases and quotes text. The Unicode-aware
 * functions walk a string through decodeRune, one code point at a time, and each decides what an
 * invalid byte means: quote escapes it, unicodeLower copies it and trimSpace stops at it. List
 * splitting, blank tests and boolean words build on trimSpace. The only state kept between calls
 * is one locale object, created on first use.
 */
#include "common/base/text.h"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace ombrel {
namespace {

// Decodes one UTF-8 sequence at s[i]; nullopt for an invalid byte.
std::optional<char32_t> decodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  // The index must lie inside s. The length is written only on success, so callers preset it to 1
  // and step over a bad byte singly.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int need;
  char32_t cp;
  // The smallest code point that needs this many bytes, used below to reject overlong forms.
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    need = 1, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    need = 2, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The last continuation byte sits at i + need, so that index itself must be inside the text.
  if (i + static_cast<std::size_t>(need) >= s.size()) return std::nullopt;
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Overlong forms, values past the Unicode range and surrogates are invalid even when the bits
  // fit the pattern: c0 af decodes to 0x2f, which is below the minimum of 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  len = static_cast<std::size_t>(need) + 1;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

locale_t utf8Locale() {
  // The static is initialised once, even with several threads arriving together. Passing this
  // locale explicitly keeps the results independent of the process's own locale setting.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

bool isSpaceRune(char32_t cp);

bool isPrintableRune(char32_t cp) {
  if (cp != ' ' && isSpaceRune(cp)) return false;  // Go prints only the ASCII space
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp < 0x7f) return true;
  if (cp >= 0x80 && cp < 0xa0) return false;
  if (cp == 0xad) return false;  // soft hyphen: Go treats it as not printable
  return iswprint_l(static_cast<wint_t>(cp), utf8Locale()) != 0;
}

bool isSpaceRune(char32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000: return true;
    // The range stops before the zero-width space 0x200b, which therefore is neither trimmed nor
    // counted as blank.
    default: return cp >= 0x2000 && cp <= 0x200a;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Task code may run to tens of megabytes: grow once, not by doubling.
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII, the bulk of any code, goes as it is.
    if (const char c = s[i]; c >= ' ' && c <= '~' && c != '"' && c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t len = 1;
    auto rune = decodeRune(s, i, len);
    // Only one byte is consumed, so decoding can pick up again at the very next one. A cut-off
    // sequence e2 82 comes out as \xe2\x82, one escape per byte.
    if (!rune) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xf]);
      i += 1;
      continue;
    }
    char32_t cp = *rune;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintableRune(cp)) {
          // The original bytes are copied, so printable text needs no re-encoding.
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xf]);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form, e.g. "1.234567e+06".
  char buf[64];
  // The shortest form of a double needs at most 24 characters, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto ePos = sci.find('e');
  std::string mantissa = sci.substr(0, ePos);
  int exp = std::stoi(sci.substr(ePos + 1));
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  // With the point removed, the value is the first digit, a point, the other digits, times ten to
  // the power exp. The three layouts below only place the point.
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, so 1234567 gives "1.234567e+06".
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00123 the digits are 123 and exp is -3, so two zeros go between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The number of digits before the point. 1500 has digits 15 and exp 3, so two zeros fill it up
  // to four; 15.25 has digits 1525 and exp 1, so the point goes after the second.
  auto intLen = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out.push_back('.');
    out.append(digits, intLen);
  }
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // The smallest 64-bit value has no positive counterpart, so one is added before negating and
  // added back once the result is unsigned.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  // Fraction `frac` of width `prec` digits, trailing zeros dropped.
  auto fraction = [](std::uint64_t frac, int prec) {
    // Filling from the right keeps leading zeros: 50000000 at width 9 is "050000000", which trims
    // to ".05".
    std::string digits(static_cast<std::size_t>(prec), '0');
    for (int i = prec - 1; i >= 0; --i) {
      digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits.empty() ? std::string() : "." + digits;
  };
  // Below one second a single unit is used with a decimal fraction: 1500000 ns is 1 ms with
  // remainder 500000, hence "1.5ms".
  if (u < 1'000'000'000ULL) {
    const char* unit;
    int prec;
    std::uint64_t scale;
    if (u < 1000) {
      unit = "ns", prec = 0, scale = 1;
    } else if (u < 1'000'000) {
      unit = "µs", prec = 3, scale = 1000;
    } else {
      unit = "ms", prec = 6, scale = 1'000'000;
    }
    out = std::to_string(u / scale) + (prec ? fraction(u % scale, prec) : "") + unit;
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL;
    // Seconds are written even when zero, and minutes whenever there are hours. 90.5 s gives
    // "1m30.5s"; hours are the largest unit, so 25 hours stay "25h0m0s".
    std::string sec = std::to_string(secs % 60) + fraction(u % 1'000'000'000ULL, 9) + "s";
    std::uint64_t mins = secs / 60;
    if (mins == 0) {
      out = sec;
    } else {
      std::uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + sec;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

// The result is a view into s, so it is valid only as long as the caller's text is.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    auto r = decodeRune(s, start, len);
    if (!r || !isSpaceRune(*r)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xc0) == 0x80 && end - b < 4) --b;
    std::size_t len = 1;
    auto r = decodeRune(s, b, len);
    // The decoded rune must end exactly at the current end. In "a " followed by a stray byte 80,
    // the step back lands on the space; without this test the stray byte would be cut off as white
    // space.
    if (!r || b + len != end || !isSpaceRune(*r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

std::vector<std::string> splitList(std::string_view s, char sep) {
  std::vector<std::string> items;
  while (true) {
    const auto end = s.find(sep);
    // Without a further separator, end is npos and substr takes the whole rest, so the last item
    // is handled before the return. "a, ,b" split at a comma gives "a" and "b"; an empty text
    // gives no items.
    if (auto item = trimSpace(s.substr(0, end)); !item.empty()) items.emplace_back(item);
    if (end == std::string_view::npos) return items;
    s.remove_prefix(end + 1);
  }
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  // Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the length is unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    auto r = decodeRune(s, i, len);
    if (!r) {
      out.push_back(s[i]);
      i += 1;
      continue;
    }
    // The lower-case form can have a different byte length, as the three-byte Kelvin sign becomes
    // "k", so offsets into s do not carry over to the result.
    appendUtf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(*r), utf8Locale())));
    i += len;
  }
  return out;
}

std::string_view boolText(bool b) { return b ? "true" : "false"; }

std::optional<bool> boolWord(std::string_view text) {
  const std::string word = asciiLower(trimSpace(text));
  if (word == "1" || word == "y" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "n" || word == "no" || word == "false") return false;
  return std::nullopt;
}

std::string shellQuote(std::string_view word) {
  // An empty word becomes '', which the shell still sees as an argument.
  std::string out = "'";
  for (char ch : word) {
    if (ch == '\'') {
      // The word it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

std::string joinQuoted(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    // Testing the output works even after an empty word, because each quoted word adds at least
    // its two quotes.
    if (!out.empty()) out += ' ';
    out += shellQuote(w);
  }
  return out;
}

}  // namespace ombrel
