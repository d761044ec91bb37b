// The built-in catalogue of languages a task may be written in: for each, the
// image, file names, environment, run command and how dependencies install.
// Read-only after static initialisation, so any thread may read it unlocked.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace ombrel {

struct LanguageSpec {
  std::string Name, Image, FileName, DepsFileName;
  // True: dependencies install in a stage of their own, results kept in the
  // workspace; false: the install command runs in front of the run command.
  bool DepsInWorkspace = false;
  std::vector<std::string> Env;  // name=value entries for every stage
  std::string RunCmd;
  // (dependency words, a dependency file was supplied) -> shell command line.
  // Empty: the language takes no dependencies.
  std::function<std::string(const std::vector<std::string>& deps, bool hasDepsFile)> InstallCmd;
};

// The row for a canonical name or alias, matched after trimming and Unicode
// lower-casing.
Result<LanguageSpec> ResolveLanguage(std::string_view name);

// The dependency words of a CODE_DEPS value: split at commas and white space,
// empty pieces dropped, order and duplicates kept.
std::vector<std::string> splitDeps(std::string_view text);

// The first candidate that is not blank, trimmed; "" when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> candidates);

// Canonical names in byte order.
std::vector<std::string> languageNames();

// The row of a canonical name (aliases do not match); nullptr when absent.
const LanguageSpec* findLanguage(std::string_view canonicalName);

// Install command builders. Every dependency word is shell-quoted, so a word
// can never become a redirection or a second command in the networked stage.
std::string pipInstallCmd(const std::vector<std::string>& deps, bool hasDepsFile);
std::string npmInstallCmd(const std::vector<std::string>& deps, bool hasDepsFile);
std::string goInstallCmd(const std::vector<std::string>& deps, bool hasDepsFile);
std::string gemInstallCmd(const std::vector<std::string>& deps, bool hasDepsFile);
std::string apkInstallCmd(const std::vector<std::string>& deps, bool hasDepsFile);

}  // namespace ombrel
