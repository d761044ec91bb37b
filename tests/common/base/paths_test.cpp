// Lexical path forms.
#include "common/base/paths.h"

#include <string>

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(Paths, CleanJoinRel) {
  EXPECT_EQ(cleanPath("a//b/./c/"), "a/b/c");
  EXPECT_EQ(cleanPath("a/.."), ".");
  EXPECT_EQ(cleanPath("../x"), "../x");
  // Nothing lies above the root, so the leading .. is dropped, whereas the relative ../x keeps it.
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(joinPath("/home/u", "a/../b"), "/home/u/b");
  EXPECT_EQ(baseName("/a/b/c.zip"), "c.zip");
  EXPECT_EQ(*relPath("/a/b", "/a/b/c/d"), "c/d");
  // From /a/b, one step up reaches /a, then x.
  EXPECT_EQ(*relPath("/a/b", "/a/x"), "../x");
  EXPECT_EQ(*relPath("/a/b", "/a/b"), ".");
}

}  // namespace
}  // namespace ombrel
