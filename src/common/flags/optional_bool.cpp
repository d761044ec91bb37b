/*
 * Reads a word as a strict boolean and, in OptionalBool, records that one was accepted, so an
 * unset flag prints as empty text rather than false.
 */
#include "common/flags/optional_bool.h"

#include <array>
#include <string_view>

#include "common/base/text.h"
#include "common/base/try.h"

namespace ombrel {

Result<bool> parseBoolWord(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrueWords{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalseWords{"0", "f", "F", "FALSE", "false", "False"};
  // Matching is exact, so tRUE or a word with a space beside it reaches the error.
  for (const auto w : kTrueWords) {
    if (text == w) return true;
  }
  for (const auto w : kFalseWords) {
    if (text == w) return false;
  }
  return fail("strconv.ParseBool: parsing " + quote(text) + ": invalid syntax");
}

std::string OptionalBool::String() const {
  if (!IsSet) return "";
  return std::string(boolText(Value));
}

Status OptionalBool::Set(std::string_view text) {
  ASSIGN_OR_RETURN(Value, parseBoolWord(text));
  IsSet = true;
  return {};
}

}  // namespace ombrel
