/*
 * Gathers labelled pairs from the arguments and from two settings tables, sorts them by their
 * position numbers and joins them into one bracketed line.
 */
#include "startup/startup_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/base/text.h"

namespace ombrel {
namespace {

// Items go out bare and blank-separated, so an empty value leaves two blanks.
class KeyValueList {
 public:
  void add(std::string_view key, std::string_view value) {
    if (!text_.empty()) text_ += ' ';
    text_ += key;
    text_ += ' ';
    text_ += value;
  }
  std::string bracketed() const { return "[" + text_ + "]"; }

 private:
  std::string text_;
};

std::string sortedList(std::vector<std::string> names) {
  // Sorts its own copy, so the caller's list keeps its order.
  std::sort(names.begin(), names.end());
  return "[" + fmt::format("{}", fmt::join(names, " ")) + "]";
}

}  // namespace

std::string startupLine(const Config& config, const CodeConfig& code, std::string_view runnerType,
                        std::string_view version, const std::vector<std::string>& languages) {
  std::vector<StartupPair> pairs = {
      {50, "TYPE", std::string(runnerType)},
      {60, "VERSION", std::string(version)},
      {150, "LANGUAGES", sortedList(languages)},
  };
  startupPairsOf(configSettings(), config, pairs);
  startupPairsOf(codeSettings(), code, pairs);
  // A setting with position 100 would land between VERSION (60) and LANGUAGES (150). Being stable,
  // the sort keeps pairs with equal positions in the order they were added: arguments, then
  // config, then code.
  std::ranges::stable_sort(pairs, {}, &StartupPair::position);
  KeyValueList list;
  for (const auto& p : pairs) list.add(p.label, p.value);
  return "Starting ombrel with config: " + list.bracketed();
}

}  // namespace ombrel
