/*
 * Tests how a file name is joined below a base directory and how a leading tilde is expanded. The
 * join tests compare either the resulting path or the exact refusal message, first with an
 * absolute base, then with a relative one and with the root. The tilde test swaps HOME for each
 * row through a guard object, so the rows stay independent and the variable is restored
 * afterwards.
 */
#include "common/artifact_folder_storage/folder_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(SafeJoinWithin, AcceptsNamesInsideAndRefusesTheRest) {
  struct Case {
    std::string_view name;
    std::string_view want;   // path below the base, when accepted
    // Empty marks a row that must be accepted; the loop picks its branch by this field.
    std::string_view error;  // message, when refused
  };
  const Case cases[] = {
      {"report.txt", "/base/report.txt", ""},
      {"  a//b/./c.txt  ", "/base/a/b/c.txt", ""},
      {"..notes.txt", "/base/..notes.txt", ""},
      {"a/../b", "/base/b", ""},
      {"a/b/..", "/base/a", ""},
      {"../base/x", "/base/x", ""},  // lexically it lands inside again
      {"", "", "empty name"},
      {" \t\n", "", "empty name"},
      {"/etc/hosts", "", "absolute paths are not allowed: \"/etc/hosts\""},
      {" //x", "", "absolute paths are not allowed: \" //x\""},
      {".", "", "invalid name: \".\""},
      {"a/..", "", "invalid name: \"a/..\""},
      {"./", "", "invalid name: \"./\""},
      {"..", "", "path escapes base dir: \"..\""},
      {"../x", "", "path escapes base dir: \"../x\""},
      {"a/../../x", "", "path escapes base dir: \"a/../../x\""},
      {"../\"q\"\\", "", R"(path escapes base dir: "../\"q\"\\")"},
  };
  for (const auto& c : cases) {
    auto got = safeJoinWithin("/base", c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(SafeJoinWithin, TakesARelativeBaseAgainstTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The expected path is built from getcwd, so the test is not tied to one start directory.
  EXPECT_EQ(safeJoinWithin("rel/dir", "f.txt").value(), std::string(cwd) + "/rel/dir/f.txt");
  EXPECT_FALSE(safeJoinWithin("rel/dir", "../f.txt").has_value());
}

// Under the root, ".." cleans back to the base itself; found by fuzzing.
TEST(SafeJoinWithin, DotDotUnderTheRootNamesNoFile) {
  // The base //.. cleans to /, and joining .. to that gives / again, so the refusal is an invalid
  // name and not an escape.
  auto got = safeJoinWithin("//..", "..");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid name: \"..\"");
}

class HomeEnv {
 public:
  explicit HomeEnv(std::optional<std::string> home) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home) ::setenv("HOME", home->c_str(), 1);
    else ::unsetenv("HOME");
  }
  ~HomeEnv() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Empty when HOME was unset before, so the destructor unsets it instead of writing an empty
  // value.
  std::optional<std::string> old_;
};

TEST(ExpandTildeLocal, ExpandsOnlyTheCurrentUsersHome) {
  struct Case {
    std::optional<std::string> home;
    std::string_view path;
    std::string_view want;
  };
  const Case cases[] = {
      {"/home/u", "", ""},
      {"/home/u", "   ", ""},
      {"/home/u", " ~ ", "/home/u"},
      {"/home/u", "~/.cache", "/home/u/.cache"},
      {"/home/u/", "~//a/./b/", "/home/u/a/b"},
      {"/home/u", "~other/x", "~other/x"},
      {"/home/u", " /tmp/art ", "/tmp/art"},
      {"/home/u", "rel/~/x", "rel/~/x"},
      {std::nullopt, "~", "~"},
      {std::nullopt, "~/.cache", "~/.cache"},
      {"", " ~/.cache ", "~/.cache"},
  };
  for (const auto& c : cases) {
    // Built inside the loop body, so HOME is restored before the next row sets its own value.
    HomeEnv env(c.home);
    EXPECT_EQ(expandTildeLocal(c.path), c.want) << "HOME=" << c.home.value_or("<unset>") << " path=" << c.path;
  }
}

}  // namespace
}  // namespace ombrel
