#include "common/flags/optional_bool.h"

#include <array>
#include <string_view>

#include "common/base/text.h"

namespace ombrel {

Result<bool> parseBoolWord(std::string_view text) {
  static constexpr std::array<std::string_view, 6> trueWords{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> falseWords{"0", "f", "F", "FALSE", "false", "False"};
  for (const auto w : trueWords) {
    if (text == w) return true;
  }
  for (const auto w : falseWords) {
    if (text == w) return false;
  }
  return fail("strconv.ParseBool: parsing " + quote(text) + ": invalid syntax");
}

std::string OptionalBool::String() const {
  if (!IsSet) return "";
  return std::string(boolText(Value));
}

Status OptionalBool::Set(std::string_view text) {
  auto parsed = parseBoolWord(text);
  if (!parsed) return std::unexpected(parsed.error());
  Value = *parsed;
  IsSet = true;
  return {};
}

}  // namespace ombrel
