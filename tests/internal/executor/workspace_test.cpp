#include "internal/executor/workspace.h"
#include "support/scoped_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace ombrel;

namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  static void writeText(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  ombrel::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

}  // namespace

TEST_F(WorkspaceTest, CreatesMissingBaseAndRemovesOnDestruction) {
  fs::path base = dir_ / "a" / "b";
  std::string path;
  {
    auto ws = Workspace::create(base.string());
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    path = ws->path();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(fs::path(path).parent_path(), base);
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("ombrel-workspace-"));
    struct stat st {};
    ASSERT_EQ(::stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);  // never wider than 0755
    writeText(fs::path(path) / "f", "x");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(base));
}

TEST_F(WorkspaceTest, BaseUnderARegularFileFails) {
  writeText(dir_ / "file", "x");
  auto ws = Workspace::create((dir_ / "file" / "sub").string());
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().message(), "mkdir " + (dir_ / "file").string() + ": Not a directory");
}

TEST_F(WorkspaceTest, RelativeBaseGivesAbsolutePath) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto ws = Workspace::create("rel/dir");
  fs::current_path(cwd);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  EXPECT_TRUE(ws->path().starts_with((dir_ / "rel" / "dir").string() + "/"));
}

TEST_F(WorkspaceTest, RemovalNeverFollowsLinksAndOpensUpLockedDirectories) {
  fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  writeText(outside / "keep", "host file");
  fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "locked" / "inner");
  writeText(tree / "locked" / "inner" / "secret", "x");
  fs::create_symlink(outside, tree / "dirlink");
  fs::create_symlink(outside / "keep", tree / "filelink");
  fs::create_symlink(outside, tree / "locked" / "deeplink");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  ::chmod((tree / "locked" / "inner" / "secret").c_str(), 0);
  ::chmod((tree / "locked" / "inner").c_str(), 0);
  ::chmod((tree / "locked").c_str(), 0);

  removeTree(tree.string());

  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  std::ifstream kept(outside / "keep");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "host file");
}

TEST_F(WorkspaceTest, RemovesTreesDeeperThanTheDescriptorBudget) {
  fs::path tree = dir_ / "deep";
  fs::create_directory(tree);
  // Deeper than the removal keeps open at once; built with relative steps.
  int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(::mkdirat(fd, "dddddddd", 0700), 0) << i;
    int next = ::openat(fd, "dddddddd", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0600);
  ::close(file);
  ::close(fd);

  removeTree(tree.string());
  EXPECT_FALSE(fs::exists(tree));
}

TEST_F(WorkspaceTest, RemovesFilesOfOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  fs::path tree = dir_ / "foreign";
  fs::create_directories(tree / "d");
  writeText(tree / "d" / "f", "x");
  for (const fs::path& p : {tree / "d" / "f", tree / "d"}) {
    ASSERT_EQ(::chown(p.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  }
  removeTree(tree.string());
  EXPECT_FALSE(fs::exists(tree));
}
