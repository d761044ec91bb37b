// A boolean command-line value that remembers whether it was given, so that a
// flag left out does not override what a file or the environment set.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

struct OptionalBool {
  bool Value = false;
  bool IsSet = false;  // true once a value has been accepted

  // "true" or "false" once set, else empty.
  std::string String() const;
  // Accepts 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False; any
  // other text leaves the value unchanged and is refused.
  Status Set(std::string_view text);
  // The flag may stand alone on the command line, meaning true.
  bool IsBoolFlag() const { return true; }
};

// The strict boolean reading behind `Set`.
Result<bool> parseBoolWord(std::string_view text);

}  // namespace ombrel
