// The base layer's file pieces: whole writes and reads through any split, and
// file creation and directory creation with the system's own words when they fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/base/files.h"
#include "support/scoped_env.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Files, WriteAllAtOffsetsAndReadAllBack) {
  const TempDir dir;
  const std::string file = dir.path() + "/f";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Larger than a pipe or a single read buffer, so both loops go round.
  const std::string big(200000, 'x');
  EXPECT_EQ(writeAll(fd, big), 0);
  EXPECT_EQ(writeAll(fd, "head", 0), 0);     // at an offset: the position stays
  EXPECT_EQ(writeAll(fd, "tail"), 0);        // appended at the position
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  std::string got = "kept:";
  EXPECT_EQ(readAll(fd, got), 0);
  EXPECT_EQ(got, "kept:head" + big.substr(4) + "tail");
  ::close(fd);

  std::string none;
  EXPECT_EQ(writeAll(fd, "x"), EBADF);
  EXPECT_EQ(readAll(fd, none), EBADF);
}

TEST(Files, MakeDirsMakesParentsAndNamesWhatStandsInTheWay) {
  const TempDir dir;
  EXPECT_TRUE(makeDirs(dir.path() + "/a/b/c", 0755).has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() + "/a/b/c"));
  EXPECT_TRUE(makeDirs(dir.path() + "/a/b", 0755).has_value());  // already there

  const int fd = ::open((dir.path() + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::close(fd);
  auto blocked = makeDirs(dir.path() + "/file/sub", 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir.path() + "/file: Not a directory");
}

TEST(Files, ErrnoErrorAndFileErrorCarryTheSystemsWords) {
  EXPECT_EQ(errnoError("bind", EADDRINUSE).message(), "bind: Address already in use");
  EXPECT_EQ(fileError("open", "/x", ENOENT).message(), "open /x: No such file or directory");
}

TEST(Files, WriteFileReplacesContentSetsTheModeAndRefusesALink) {
  const TempDir dir;
  const std::string file = dir.path() + "/f";
  const mode_t old = ::umask(077);
  EXPECT_TRUE(writeFile(file, "a longer first content", 0644, ModeRule::Umasked).has_value());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Exact also corrects a file that exists, and the content is replaced whole.
  EXPECT_TRUE(writeFile(file, "second", 0644, ModeRule::Exact).has_value());
  ::umask(old);
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string got;
  EXPECT_EQ(readAll(fd.get(), got), 0);
  EXPECT_EQ(got, "second");

  fs::create_symlink(file, dir.path() + "/link");
  auto linked = writeFile(dir.path() + "/link", "x", 0644, ModeRule::Exact);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "open " + dir.path() + "/link: Too many levels of symbolic links");
  auto missing = createFile(dir.path() + "/no/f", 0644, ModeRule::Umasked);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/no/f: No such file or directory");
}

}  // namespace
}  // namespace ombrel
