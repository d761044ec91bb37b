// The shared tree walk: order, links never followed, what a visitor's steps
// do, directories left after their entries, and the depth bound.
#include "common/base/tree_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/unique_fd.h"
#include "support/scoped_env.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Records the walk as "visit <path>", "leave <path>", "deep <path>".
class Recorder : public TreeVisitor {
 public:
  std::string stopAt, skip;
  std::vector<std::string> seen;

  Result<TreeStep> visit(const TreeEntry& e) override {
    seen.push_back("visit " + e.path);
    if (e.path == stopAt) return TreeStep::Stop;
    return e.path == skip ? TreeStep::Skip : TreeStep::Next;
  }
  Status leave(const TreeEntry& e) override {
    seen.push_back("leave " + e.path);
    return {};
  }
  Status tooDeep(const TreeEntry& e) override {
    seen.push_back("deep " + e.path);
    return {};
  }
};

class TreeWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = dir_.path();
    fs::create_directories(root / "a" / "b" / "c");
    std::ofstream(root / "a" / "f") << "x";
    std::ofstream(root / "z") << "x";
    fs::create_directory(outside_.path() + "/secret");
    fs::create_directory_symlink(outside_.path(), root / "link");
  }

  std::vector<std::string> walk(Recorder& r, int maxDepth = 128) {
    const UniqueFd fd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(walkTree(fd.get(), dir_.path(), r, {.maxDepth = maxDepth}).has_value());
    return r.seen;
  }

  TempDir dir_, outside_;
};

TEST_F(TreeWalkTest, VisitsInByteOrderDepthFirstAndNeverThroughALink) {
  struct Case {
    std::string name, stopAt, skip;
    int maxDepth;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"whole",
       "",
       "",
       128,
       {"visit a", "visit a/b", "visit a/b/c", "leave a/b/c", "leave a/b", "visit a/f", "leave a", "visit link",
        "visit z"}},
      {"stop", "a/b/c", "", 128, {"visit a", "visit a/b", "visit a/b/c"}},
      {"skip", "", "a/b", 128, {"visit a", "visit a/b", "visit a/f", "leave a", "visit link", "visit z"}},
      {"depth", "", "", 1, {"visit a", "visit a/b", "deep a/b", "visit a/f", "leave a", "visit link", "visit z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.stopAt = c.stopAt;
    r.skip = c.skip;
    EXPECT_EQ(walk(r, c.maxDepth), c.want);
  }
}

// A task may remove what the walk has listed but not yet reached: that part
// is simply not there, and the walk goes on without an error.
TEST_F(TreeWalkTest, WhatVanishesMeanwhileIsPassedOver) {
  class Vanishing : public Recorder {
   public:
    explicit Vanishing(std::string root) : root_(std::move(root)) {}
    Result<TreeStep> visit(const TreeEntry& e) override {
      if (e.path == "a/b") fs::remove_all(fs::path(root_) / "a" / "f");
      if (e.path == "a") fs::remove_all(fs::path(root_) / "z");
      return Recorder::visit(e);
    }

   private:
    std::string root_;
  };
  Vanishing v(dir_.path());
  v.skip = "a/b";
  EXPECT_EQ(walk(v), (std::vector<std::string>{"visit a", "visit a/b", "leave a", "visit link"}));
}

}  // namespace
}  // namespace ombrel
