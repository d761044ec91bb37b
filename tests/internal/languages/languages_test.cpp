/*
 * Pins the language catalogue, alias resolution, dependency splitting and install-command builders
 * to literal expected text, so a change in an image, path or flag shows up here as a mismatch.
 * Most tests walk a table of inputs and expected results, and they share no state, so they can run
 * in any order. The last test also hands a built command to a real shell, which shows that the
 * quoting holds when parsed and not just when compared as text.
 */
#include "internal/languages/languages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace ombrel;

namespace {

// Captures standard output only and drops the exit status, so a failing command shows just through
// what it printed. When popen fails, the marker text comes back instead and makes the caller's
// comparison fail.
std::string runShell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  // A line longer than 255 characters arrives in several pieces, and appending them in turn
  // restores it.
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

}  // namespace

TEST(Languages, CatalogueRows) {
  struct Row {
    std::string name, image, file, depsFile;
    bool depsInWorkspace;
    std::vector<std::string> env;
    std::string run;
    // Says only whether an install command is set, as a callable cannot be compared by value. It
    // is independent of depsFile: ruby and bash have a command with no dependency file, php has
    // neither.
    bool hasInstall;
  } rows[] = {
      {"php", "php:8.3-cli", "main.php", "", false, {}, "php main.php", false},
      {"python",
       "python:3.12-slim",
       "main.py",
       "requirements.txt",
       true,
       {"PYTHONPATH=/workspace/.deps/python", "PYTHONUNBUFFERED=1"},
       "python main.py",
       true},
      {"node",
       "node:22-alpine",
       "main.js",
       "package.json",
       true,
       {"NODE_PATH=/workspace/node_modules"},
       "node main.js",
       true},
      {"typescript",
       "node:22-alpine",
       "main.ts",
       "package.json",
       true,
       {"NODE_PATH=/workspace/node_modules"},
       "node --experimental-strip-types --no-warnings main.ts",
       true},
      {"go",
       "golang:1.24-alpine",
       "main.go",
       "go.mod",
       true,
       {"GOPATH=/workspace/.deps/go", "GOCACHE=/workspace/.deps/gocache", "GOFLAGS=-mod=mod"},
       "([ -f go.mod ] || go mod init sandbox >/dev/null 2>&1); go run .",
       true},
      {"ruby",
       "ruby:3.3-slim",
       "main.rb",
       "",
       true,
       {"GEM_HOME=/workspace/.deps/gems", "GEM_PATH=/workspace/.deps/gems"},
       "ruby main.rb",
       true},
      {"bash", "alpine:3.20", "main.sh", "", false, {}, "sh main.sh", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const LanguageSpec* s = findLanguage(r.name);
    // Ends the whole test on a missing row, because the checks below dereference the pointer.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Name, r.name);
    EXPECT_EQ(s->Image, r.image);
    EXPECT_EQ(s->FileName, r.file);
    EXPECT_EQ(s->DepsFileName, r.depsFile);
    EXPECT_EQ(s->DepsInWorkspace, r.depsInWorkspace);
    EXPECT_EQ(s->Env, r.env);
    EXPECT_EQ(s->RunCmd, r.run);
    EXPECT_EQ(static_cast<bool>(s->InstallCmd), r.hasInstall);
  }
  // Names come back in alphabetical order, not in the order of the rows above. The error text for
  // an unsupported language lists them in this same order.
  EXPECT_EQ(languageNames(), (std::vector<std::string>{"bash", "go", "node", "php", "python", "ruby", "typescript"}));
  EXPECT_EQ(findLanguage("py"), nullptr) << "aliases are not rows";
}

// Matching ignores case and surrounding white space: " Python3 \t" is looked up as python3, which
// is an alias of python. The last row shows that trimming is not limited to ASCII, since a
// no-break space and an ideographic space go too.
TEST(Languages, ResolveNamesAndAliases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" Python3 \t", "python"},
      {"PY", "python"},
      {"python", "python"},
      {"js", "node"},
      {"javascript", "node"},
      {"NodeJS", "node"},
      {"ts", "typescript"},
      {"golang", "go"},
      {"rb", "ruby"},
      {"sh", "bash"},
      {"SHELL", "bash"},
      {"\u00a0php\u3000", "php"},
  };
  for (const auto& c : cases) {
    auto r = ResolveLanguage(c.in);
    // The streamed r.error() is evaluated only when the assertion fails, which is when there is an
    // error to read.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->Name, c.want) << c.in;
  }
}

// Blank input gets the "not set" message, while other unknown input is echoed as it was given:
// "Kotlin " keeps its capital and its trailing space, and an inner double quote is escaped. The
// text "<nil>" counts as an unsupported name, not as a missing one.
TEST(Languages, ResolveErrors) {
  const std::string notSet = "language is not set (set CODE_LANGUAGE variable or default_language in config)";
  const std::string supported = " (supported: bash, go, node, php, python, ruby, typescript)";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", notSet},
      {" \t\n", notSet},
      {"Node.js", "unsupported language \"Node.js\"" + supported},
      {"Kotlin ", "unsupported language \"Kotlin \"" + supported},
      {"<nil>", "unsupported language \"<nil>\"" + supported},
      {"a\"b", "unsupported language \"a\\\"b\"" + supported},
  };
  for (const auto& c : cases) {
    auto r = ResolveLanguage(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Commas, spaces, tabs and line breaks all separate, and a run of them yields no empty piece.
// Order and duplicates are kept, and brackets are ordinary characters.
TEST(Languages, SplitDeps) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"requests, pandas\nnumpy", {"requests", "pandas", "numpy"}},
      {" ,,\t\r\n , ", {}},
      {"", {}},
      {"a,a b", {"a", "a", "b"}},
      {"[a b]", {"[a", "b]"}},
      {"x\u00a0,y", {"x", "y"}},  // other white space is trimmed from a piece, not split on
  };
  for (const auto& c : cases) EXPECT_EQ(splitDeps(c.in), c.want) << c.in;
}

// Each candidate is trimmed before it is judged, and the trimmed text is returned. A list that is
// empty or wholly blank gives an empty string.
TEST(Languages, FirstNonEmpty) {
  EXPECT_EQ(firstNonEmpty({"  ", " my:img ", "python:3.12-slim"}), "my:img");
  EXPECT_EQ(firstNonEmpty({"", "\t", "python:3.12-slim"}), "python:3.12-slim");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

// The second argument tells whether a dependency file is in use. It adds "-r requirements.txt" to
// the pip command, while the other builders' rows show no words for it. Go runs one "go get" per
// word before a single tidy, and gem and apk keep their trailing space when there are no words.
TEST(Languages, InstallCommands) {
  const std::vector<std::string> two = {"requests", "pandas"};
  const std::vector<std::string> none;
  struct Case {
    std::string got, want;
  } cases[] = {
      {pipInstallCmd(none, false), "pip install --no-cache-dir --target=/workspace/.deps/python"},
      {pipInstallCmd(two, true),
       "pip install --no-cache-dir --target=/workspace/.deps/python -r requirements.txt 'requests' 'pandas'"},
      {pipInstallCmd(none, true), "pip install --no-cache-dir --target=/workspace/.deps/python -r requirements.txt"},
      {npmInstallCmd(none, true),
       "([ -f package.json ] || npm init -y >/dev/null 2>&1) && npm install --no-audit --no-fund"},
      {npmInstallCmd(two, false),
       "([ -f package.json ] || npm init -y >/dev/null 2>&1) && npm install --no-audit --no-fund 'requests' 'pandas'"},
      {goInstallCmd(none, true), "([ -f go.mod ] || go mod init sandbox >/dev/null 2>&1) && go mod tidy"},
      {goInstallCmd({"github.com/a/b@v1", "x"}, false),
       "([ -f go.mod ] || go mod init sandbox >/dev/null 2>&1) && go get 'github.com/a/b@v1' && go get 'x' && go mod "
       "tidy"},
      {gemInstallCmd(two, true), "gem install --no-document --install-dir /workspace/.deps/gems 'requests' 'pandas'"},
      {gemInstallCmd(none, false), "gem install --no-document --install-dir /workspace/.deps/gems "},
      {apkInstallCmd({"curl"}, true), "apk add --no-cache 'curl'"},
      {apkInstallCmd(none, false), "apk add --no-cache "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(findLanguage("python")->InstallCmd(two, true), pipInstallCmd(two, true));
}

// Shell-significant words must reach the installer as single literal arguments.
TEST(Languages, DependencyWordsAreShellQuoted) {
  // Each word would break differently if left bare: a redirection, a command separator, an
  // unbalanced quote, a command substitution, and a pipe with backticks.
  const std::vector<std::string> words = {"requests>=2.0", "x;echo INJECTED", "it's", "$(id)", "a|b&c`d`"};
  // A single quote cannot be escaped inside single quotes, so it's is written as 'it', an escaped
  // quote, then 's', which the shell joins into one word.
  EXPECT_EQ(apkInstallCmd(words, false),
            "apk add --no-cache 'requests>=2.0' 'x;echo INJECTED' 'it'\\''s' '$(id)' 'a|b&c`d`'");

  // Run the built command with a stand-in "apk" that prints its arguments one per line.
  const std::string dir = testing::TempDir();
  std::string cmd = apkInstallCmd(words, false);
  // The shell function takes the place of apk, and "shift 2" drops "add" and "--no-cache" so that
  // only the dependency words are printed.
  cmd = "cd '" + dir + "' && apk() { shift 2; printf '%s\\n' \"$@\"; }; " + cmd;
  EXPECT_EQ(runShell(cmd), "requests>=2.0\nx;echo INJECTED\nit's\n$(id)\na|b&c`d`\n");
  // Left bare, requests>=2.0 would send output to a file named "=2.0" in the current directory,
  // which the cd above made this one.
  std::ifstream redirected(dir + "/=2.0");
  EXPECT_FALSE(redirected.good()) << "a word became a redirection";
}
