// Directory listing: sorted by bytes, without "." and "..", types as lstat
// sees them, and errors that name the directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/dir_entries.h"
#include "common/base/unique_fd.h"
#include "support/scoped_env.h"

namespace ombrel {
namespace {

using testing::TempDir;

TEST(DirEntries, SortedByBytesWithLstatTypesAndReadableTwice) {
  const TempDir dir;
  std::ofstream(dir.path() + "/b") << "12345";
  std::ofstream(dir.path() + "/B") << "";
  std::ofstream(dir.path() + "/\xc3\xa9") << "";  // é sorts after every ASCII name
  std::filesystem::create_directory(dir.path() + "/a");
  std::filesystem::create_symlink("a", dir.path() + "/link");
  const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());

  // Byte order puts B (0x42) before a (0x61), and 0xc3 last. That needs bytes compared as
  // unsigned: as signed values 0xc3 would be negative and sort first.
  const std::vector<std::string> want = {"B", "a", "b", "link", "\xc3\xa9"};
  EXPECT_EQ(dirNames(fd.get(), dir.path()), want);
  EXPECT_EQ(dirNames(fd.get(), dir.path()), want);  // the descriptor's position does not matter

  auto entries = dirEntries(fd.get(), dir.path());
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  // Must stop the test on a mismatch, because the loop and the checks below index up to the fifth
  // entry.
  ASSERT_EQ(entries->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*entries)[i].name, want[i]);
  // Equality with S_IFDIR holds only if the type carries no permission bits, unlike a raw st_mode.
  EXPECT_EQ((*entries)[1].type, S_IFDIR);
  EXPECT_EQ((*entries)[2].type, S_IFREG);
  EXPECT_EQ((*entries)[2].size, 5);
  EXPECT_EQ((*entries)[3].type, S_IFLNK);  // the link itself, not what it points to

  const TempDir empty;
  const UniqueFd emptyFd(::open(empty.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An empty directory is a success with an empty list, not an error.
  EXPECT_EQ(dirNames(emptyFd.get(), empty.path()), std::vector<std::string>{});
}

TEST(DirEntries, ErrorsNameTheDirectory) {
  // The path serves only the message; the listing goes by the descriptor, and -1 gives EBADF.
  auto closed = dirNames(-1, "/gone");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "open /gone: Bad file descriptor");

  const TempDir dir;
  const UniqueFd file(::open((dir.path() + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // The descriptor is valid but belongs to a regular file, so the failure comes from trying to
  // list it, and is still worded as a failed open.
  auto notDir = dirEntries(file.get(), dir.path() + "/f");
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().message(), "open " + dir.path() + "/f: Not a directory");
}

}  // namespace
}  // namespace ombrel
