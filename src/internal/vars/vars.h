// Task variables as the code executor reads them: every value in one text form
// (used for lookups and for the container environment alike), the per-task
// name-to-text map, and the six CODE_ variables the executor advertises.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/runner/executor.h"

namespace ombrel {

// "<nil>", "true"/"false", numbers in their shortest form (1e+06), lists as
// "[a b]", objects as "map[a:x b:1]" with keys in byte order; text unquoted.
std::string valueText(const Value& v);

// One task's variables by name; owned by that task, never shared.
class VarMap {
 public:
  // The value trimmed of white space; "" when absent.
  std::string getString(std::string_view name) const;
  // {value, recognised}: 1/y/yes/true and 0/n/no/false in any letter case.
  std::pair<bool, bool> getBool(std::string_view name) const;
  // The untrimmed text; nullopt when absent.
  std::optional<std::string> raw(std::string_view name) const;

  // Stores `text` under `name` as given, replacing any earlier value.
  void set(std::string name, std::string text) { values_[std::move(name)] = std::move(text); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Every name, once trimmed of blanks, must be usable as an environment entry:
// letters, digits and "_", not beginning with a digit. The error names the
// first variable that is not, as the task gave it.
Status checkVariableNames(const std::vector<TaskVariable>& vars);

// Names trimmed, blank names skipped, a later duplicate replaces an earlier one.
VarMap buildVarMap(const std::vector<TaskVariable>& vars);

// The declarations of CODE_LANGUAGE, CODE_DEPS, CODE_DEPS_FILE, CODE_IMAGE,
// CODE_NETWORK and CODE_UPLOAD_ARTIFACTS; the language is required only when
// no default language is configured.
std::vector<VariableSpec> codeVariableSpecs(std::string_view defaultLanguage);

}  // namespace ombrel
