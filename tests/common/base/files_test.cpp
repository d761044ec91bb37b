// The base layer's file pieces: whole writes and reads through any split, and
// directory creation with the system's own words when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/base/files.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "ombrel-files-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

TEST(Files, WriteAllAtOffsetsAndReadAllBack) {
  const TempDir dir;
  const std::string file = dir.path + "/f";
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
  EXPECT_TRUE(makeDirs(dir.path + "/a/b/c", 0755).has_value());
  EXPECT_TRUE(fs::is_directory(dir.path + "/a/b/c"));
  EXPECT_TRUE(makeDirs(dir.path + "/a/b", 0755).has_value());  // already there

  const int fd = ::open((dir.path + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::close(fd);
  auto blocked = makeDirs(dir.path + "/file/sub", 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir.path + "/file: Not a directory");
}

}  // namespace
}  // namespace ombrel
