/*
 * Turns the setting's text into a map from canonical language name to count, part by part, and
 * stops with an error at the first bad part. The total is checked once all parts have been read.
 */
#include "internal/executor/warm_counts.h"

#include <fmt/format.h>

#include <charconv>

#include "common/base/text.h"
#include "internal/languages/languages.h"

namespace ombrel {

namespace {

// from_chars stops at the first character it cannot use, hence the test of `end`: "2x" is refused,
// as are "", "+2" and "-1".
std::optional<int> wholeCount(std::string_view text) {
  int n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > kMaxWarmContainers) return std::nullopt;
  return n;
}

}  // namespace

Result<WarmCounts> parseWarmCounts(std::string_view text) {
  const auto invalid = [&](const std::string& why) {
    return std::unexpected(Error(fmt::format("invalid warm_containers {}: {}", quote(text), why)));
  };
  WarmCounts counts;
  std::map<std::string, std::string> givenAs;  // canonical name -> the part that named it
  int total = 0;
  for (const std::string& part : splitList(text, ',')) {
    const auto eq = part.find('=');
    if (eq == std::string::npos) return invalid(fmt::format("{} has no count (write language=count)", quote(part)));
    const std::string name = trimmed(std::string_view(part).substr(0, eq));
    const std::string countText = trimmed(std::string_view(part).substr(eq + 1));
    auto lang = ResolveLanguage(name);
    if (!lang || name.empty()) return invalid(fmt::format("unknown language {} in {}", quote(name), quote(part)));
    const auto count = wholeCount(countText);
    if (!count) {
      return invalid(fmt::format("count {} in {} is not a whole number from 0 to {}", quote(countText), quote(part),
                                 kMaxWarmContainers));
    }
    // Keyed by canonical name, so an alias and its language collide; a count of 0 is remembered
    // too, and "python=0,python=2" fails.
    if (auto [at, fresh] = givenAs.emplace(lang->Name, part); !fresh) {
      return invalid(fmt::format("{} and {} both name {}", quote(at->second), quote(part), quote(lang->Name)));
    }
    total += *count;
    if (*count > 0) counts[lang->Name] = *count;
  }
  // "python=40,bash=30" passes part by part but fails here with 70.
  if (total > kMaxWarmContainers) return invalid(fmt::format("{} in all, more than {}", total, kMaxWarmContainers));
  return counts;
}

}  // namespace ombrel
