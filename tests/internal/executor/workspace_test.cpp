/*
 * Checks on real directories how a workspace is created, locked and removed, how the leftovers of
 * killed owners are swept, and how awkward trees are deleted. A workspace has a .lock file beside
 * it and may have a .files folder, and all three have to vanish together. The lock tells a live
 * owner from a dead one: when a process is killed the kernel drops its lock but the folders stay,
 * which one test brings about with a forked child. Cases with files of other users run only as
 * root.
 */
#include "internal/executor/workspace.h"
#include "internal/executor/leftovers.h"
#include "support/engine_fixture.h"
#include "support/scoped_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace ombrel;

namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed when the statement ends.
  static void writeText(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // Has to be declared before dir_, which is initialised from its path.
  ombrel::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

}  // namespace

TEST_F(WorkspaceTest, CreatesMissingBaseAndRemovesOnDestruction) {
  // Both levels are missing, so create has to make the parent too, and the modes of both are
  // checked below.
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
    // Only the runner's user may pass, however wide the umask.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(base.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Content, so that the removal has more to do than delete an empty folder.
    writeText(fs::path(path) / "f", "x");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(base));
}

TEST_F(WorkspaceTest, LockLiesBesideTheWorkspaceAndIsHeldForItsWholeLife) {
  std::string path;
  {
    auto ws = Workspace::create(dir_.string());
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    path = ws->path();
    EXPECT_TRUE(fs::is_regular_file(path + ".lock"));
    EXPECT_TRUE(fs::is_empty(path)) << "task code must not reach the lock";
    // flock() locks belong to the open file, so even this process cannot take it.
    EXPECT_FALSE(takeAbandonedLock(path + ".lock").has_value());
    EXPECT_EQ(ws->filesPath(), path + ".files");
    // Gives the destructor a folder with content to remove beside the workspace.
    fs::create_directories(fs::path(ws->filesPath()) / "copy");
  }
  EXPECT_TRUE(fs::is_empty(dir_)) << "the workspace, its files folder or its lock stayed";
}

namespace {

// The path of a workspace made under `base` by a process that was then killed
// with its workspace still open, as a runner killed mid-task leaves it.
std::string workspaceOfAKilledProcess(const fs::path& base) {
  // The child has its own memory after the fork, so the path comes back through a pipe. An empty
  // result means that the pipe or the workspace could not be made.
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto ws = Workspace::create(base.string());
    const std::string path = ws ? ws->path() : "";
    (void)!::write(fds[1], path.data(), path.size());
    ::kill(::getpid(), SIGKILL);  // no destructor runs
  }
  ::close(fds[1]);
  // read returns 0 only when no write end is open any more. That is why the parent closed its own
  // copy first; with it open this loop would never end.
  std::string path;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) path.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // The child has been waited for by now, so its descriptors are closed and its lock is free
  // before a caller starts a sweep.
  return path;
}

}  // namespace

TEST_F(WorkspaceTest, LeftoverSweepRemovesOnlyWhatDeadOwnersLeft) {
  const std::string dead = workspaceOfAKilledProcess(dir_);
  ASSERT_FALSE(dead.empty());
  writeText(fs::path(dead) / "main.sh", "echo");
  fs::create_directories(dead + ".files/0123");
  // Stays open to the end of the test, so the sweep meets a lock that is held.
  auto live = Workspace::create(dir_.string());
  ASSERT_TRUE(live.has_value()) << live.error().message();
  // Without a lock, nothing tells whether its owner lives.
  fs::create_directory(dir_ / "ombrel-workspace-nolock");
  // A lock file still under its temporary name that nobody holds: its maker died before it locked it.
  writeText(dir_ / ".ombrel-lock-abcdef", "");

  // The engine is not reachable: the containers are skipped, the workspaces are not.
  const auto removed = removeLeftovers(Context::background(), *ombrel::testing::deadEngineClient(), dir_.string());
  // Only the dead owner's workspace is counted; its lock, its files folder and the stray temporary
  // lock go without adding to the number.
  EXPECT_EQ(removed.workspaces, 1);
  EXPECT_EQ(removed.containers, 0);
  // symlink_status looks at the name itself, so even a dangling link left behind would be noticed.
  for (const std::string& gone : {dead, dead + ".lock", dead + ".files", (dir_ / ".ombrel-lock-abcdef").string()})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  EXPECT_TRUE(fs::is_directory(live->path()));
  EXPECT_TRUE(fs::is_regular_file(live->path() + ".lock"));
  EXPECT_TRUE(fs::is_directory(dir_ / "ombrel-workspace-nolock"));
}

// Modes and owners along the way to a base, and whether another host user
// gets through. The temporary directory's own parents (/ and /tmp) let anyone pass.
TEST_F(WorkspaceTest, BaseOpenToOthersWhenEveryDirectoryOnTheWayLetsThemPass) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t parentMode, baseMode;
    uid_t baseOwner;  // 0: the runner's user
    gid_t baseGroup;  // 0: the runner's group
    bool open;
  };
  // What matters is whether someone other than the runner can pass: mode 0750 is closed with the
  // runner's own group but open with group 4242, whose members get through, and 0700 is open when
  // user 4242 owns the base. One closed directory on the way is enough to close it all.
  const Case cases[] = {
      {"both searchable by others", 0755, 0755, 0, 0, true},
      {"search bit alone is enough", 0711, 0711, 0, 0, true},
      {"base closed", 0755, 0700, 0, 0, false},
      {"parent closed", 0700, 0755, 0, 0, false},
      {"group bit of the runner's own group", 0755, 0750, 0, 0, false},
      {"group bit of another group", 0755, 0750, 0, 4242, true},
      {"base owned by another user", 0755, 0700, 4242, 0, true},
  };
  // This directory lies on the way as well; if it were closed, no row could come out open.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the two rows that use 4242 are passed over, which leaves the first five.
    if ((c.baseOwner != 0 || c.baseGroup != 0) && !root) continue;  // chown needs root
    const fs::path parent = dir_ / "p";
    const fs::path base = parent / "base";
    fs::create_directories(base);
    ASSERT_EQ(::chown(base.c_str(), c.baseOwner != 0 ? c.baseOwner : ::geteuid(),
                      c.baseGroup != 0 ? c.baseGroup : ::getegid()),
              0);
    ASSERT_EQ(::chmod(base.c_str(), c.baseMode), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
    const auto open = baseOpenToOthers(base.string());
    EXPECT_EQ(open.has_value(), c.open);
    if (open) {
      EXPECT_EQ(*open, base.string());
    }
    ::chmod(parent.c_str(), 0700);
    fs::remove_all(parent);
  }
  EXPECT_FALSE(baseOpenToOthers((dir_ / "missing").string()).has_value());
}

TEST_F(WorkspaceTest, BaseUnderARegularFileFails) {
  writeText(dir_ / "file", "x");
  auto ws = Workspace::create((dir_ / "file" / "sub").string());
  ASSERT_FALSE(ws.has_value());
  // The error names the regular file that is in the way, not the `sub` that was asked for below
  // it.
  EXPECT_EQ(ws.error().message(), "mkdir " + (dir_ / "file").string() + ": Not a directory");
}

TEST_F(WorkspaceTest, RelativeBaseGivesAbsolutePath) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto ws = Workspace::create("rel/dir");
  // The current directory belongs to the whole process, so it is put back before an assertion can
  // leave the test. The path checked afterwards therefore has to hold without it.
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
  // Opening a FIFO for reading blocks while it has no writer, so a removal that simply opened what
  // it finds could hang here.
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  ::chmod((tree / "locked" / "inner" / "secret").c_str(), 0);
  ::chmod((tree / "locked" / "inner").c_str(), 0);
  ::chmod((tree / "locked").c_str(), 0);

  // The modes were taken away from the inside out, since a closed `locked` would have barred the
  // way to `inner`. The removal has to open each directory again on its way down; run as root, the
  // modes hold nothing back.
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
    // The parent's descriptor is closed once the child's is open, so the test itself never holds
    // more than two of the 200 levels.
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
  // chown takes bare numbers, so user 1234 need not exist on the host.
  for (const fs::path& p : {tree / "d" / "f", tree / "d"}) {
    ASSERT_EQ(::chown(p.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  }
  removeTree(tree.string());
  EXPECT_FALSE(fs::exists(tree));
}
