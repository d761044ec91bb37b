/*
 * Turns a language name in free spelling into a row saying how to run a program in that language,
 * and dependency text into a shell line that installs it. ResolveLanguage maps an alias to its
 * canonical name and copies the row out of one constant table, built on first use. Each row that
 * takes dependencies points to an install command builder, which takes words such as splitDeps
 * gives. The paths in a row's environment and in its builder must agree, or the run would not find
 * what was installed.
 */
#include "internal/languages/languages.h"

#include <algorithm>
#include <map>

#include "common/base/text.h"

namespace ombrel {
namespace {

using Catalog = std::map<std::string, LanguageSpec, std::less<>>;

const Catalog& languageCatalog() {
  static const Catalog kCatalog = [] {
    const std::vector<std::string> nodeEnv = {"NODE_PATH=/workspace/node_modules"};
    Catalog c;
    // The key is a copy of the name, so the row keeps its own Name too. emplace leaves an existing
    // entry in place, so a second row of the same name would have no effect.
    auto add = [&c](LanguageSpec s) {
      std::string name = s.Name;
      c.emplace(std::move(name), std::move(s));
    };
    add({.Name = "php", .Image = "php:8.3-cli", .FileName = "main.php", .RunCmd = "php main.php"});
    // PYTHONPATH names the same folder as the --target in pipInstallCmd; change them together.
    add({.Name = "python",
         .Image = "python:3.12-slim",
         .FileName = "main.py",
         .DepsFileName = "requirements.txt",
         .DepsInWorkspace = true,
         .Env = {"PYTHONPATH=/workspace/.deps/python", "PYTHONUNBUFFERED=1"},
         .RunCmd = "python main.py",
         .InstallCmd = pipInstallCmd});
    add({.Name = "node",
         .Image = "node:22-alpine",
         .FileName = "main.js",
         .DepsFileName = "package.json",
         .DepsInWorkspace = true,
         .Env = nodeEnv,
         .RunCmd = "node main.js",
         .InstallCmd = npmInstallCmd});
    add({.Name = "typescript",
         .Image = "node:22-alpine",
         .FileName = "main.ts",
         .DepsFileName = "package.json",
         .DepsInWorkspace = true,
         .Env = nodeEnv,
         .RunCmd = "node --experimental-strip-types --no-warnings main.ts",
         .InstallCmd = npmInstallCmd});
    // GOPATH and GOCACHE lie in the workspace, so modules fetched by the install stage are still
    // there for the run. The run command makes a go.mod only when there is none, since go run .
    // needs one.
    add({.Name = "go",
         .Image = "golang:1.24-alpine",
         .FileName = "main.go",
         .DepsFileName = "go.mod",
         .DepsInWorkspace = true,
         .Env = {"GOPATH=/workspace/.deps/go", "GOCACHE=/workspace/.deps/gocache", "GOFLAGS=-mod=mod"},
         .RunCmd = "([ -f go.mod ] || go mod init sandbox >/dev/null 2>&1); go run .",
         .InstallCmd = goInstallCmd});
    // GEM_HOME and GEM_PATH match the --install-dir in gemInstallCmd.
    add({.Name = "ruby",
         .Image = "ruby:3.3-slim",
         .FileName = "main.rb",
         .DepsInWorkspace = true,
         .Env = {"GEM_HOME=/workspace/.deps/gems", "GEM_PATH=/workspace/.deps/gems"},
         .RunCmd = "ruby main.rb",
         .InstallCmd = gemInstallCmd});
    // apk installs into the container's own system folders, not the workspace, so DepsInWorkspace
    // stays false and the install shares the run command's container.
    add({.Name = "bash",
         .Image = "alpine:3.20",
         .FileName = "main.sh",
         .RunCmd = "sh main.sh",
         .InstallCmd = apkInstallCmd});
    return c;
  }();
  return kCatalog;
}

// Looked up once and before the catalogue, so each target must be a canonical name, not another
// alias.
const std::map<std::string, std::string, std::less<>>& languageAliases() {
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"py", "python"},     {"python3", "python"}, {"js", "node"}, {"javascript", "node"}, {"nodejs", "node"},
      {"ts", "typescript"}, {"golang", "go"},      {"rb", "ruby"}, {"sh", "bash"},         {"shell", "bash"},
  };
  return kAliases;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool isDepSeparator(char ch) { return ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

}  // namespace

// For example, " Py " becomes "py", then "python" through the aliases. A name that is no alias
// goes to the catalogue as it is.
Result<LanguageSpec> ResolveLanguage(std::string_view name) {
  std::string key = unicodeLower(trimSpace(name));
  if (key.empty()) return fail("language is not set (set CODE_LANGUAGE variable or default_language in config)");
  const auto& aliases = languageAliases();
  if (auto it = aliases.find(key); it != aliases.end()) key = it->second;
  if (const LanguageSpec* row = findLanguage(key)) return *row;
  return fail("unsupported language " + quote(name) + " (supported: " + joinNames(languageNames()) + ")");
}

std::vector<std::string> splitDeps(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // Runs one step past the last character so that the end closes the last word. In "a, b" the
  // comma closes "a", the space closes an empty piece, which is dropped, and the end closes "b".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !isDepSeparator(text[i])) continue;
    std::string_view piece = trimSpace(text.substr(start, i - start));
    if (!piece.empty()) words.emplace_back(piece);
    start = i + 1;
  }
  return words;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    std::string_view t = trimSpace(c);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::vector<std::string> languageNames() {
  std::vector<std::string> names;
  for (const auto& [name, row] : languageCatalog()) names.push_back(name);
  return names;  // std::map with std::less over std::string already orders by bytes
}

// The pointer leads into the static table, so callers need not free it or copy the row.
const LanguageSpec* findLanguage(std::string_view canonicalName) {
  const auto& catalog = languageCatalog();
  auto it = catalog.find(canonicalName);
  return it == catalog.end() ? nullptr : &it->second;
}

std::string pipInstallCmd(const std::vector<std::string>& deps, bool hasDepsFile) {
  std::string cmd = "pip install --no-cache-dir --target=/workspace/.deps/python";
  if (hasDepsFile) cmd += " -r requirements.txt";
  if (!deps.empty()) cmd += " " + joinQuoted(deps);
  return cmd;
}

// npm reads package.json by itself, so the flag is not needed; npm init runs only when the task
// brought no such file.
std::string npmInstallCmd(const std::vector<std::string>& deps, bool /*hasDepsFile*/) {
  std::string cmd = "([ -f package.json ] || npm init -y >/dev/null 2>&1) && npm install --no-audit --no-fund";
  if (!deps.empty()) cmd += " " + joinQuoted(deps);
  return cmd;
}

// Words "a" and "b" give the go.mod check, go get for a, go get for b, then go mod tidy, joined by
// && so that the first failure stops the rest.
std::string goInstallCmd(const std::vector<std::string>& deps, bool /*hasDepsFile*/) {
  std::string cmd = "([ -f go.mod ] || go mod init sandbox >/dev/null 2>&1)";
  for (const auto& d : deps) cmd += " && go get " + shellQuote(d);
  return cmd + " && go mod tidy";
}

std::string gemInstallCmd(const std::vector<std::string>& deps, bool /*hasDepsFile*/) {
  return "gem install --no-document --install-dir /workspace/.deps/gems " + joinQuoted(deps);
}

std::string apkInstallCmd(const std::vector<std::string>& deps, bool /*hasDepsFile*/) {
  return "apk add --no-cache " + joinQuoted(deps);
}

}  // namespace ombrel
