#include "internal/executor/disk_usage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace ombrel;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

void writeBytes(const fs::path& p, std::int64_t n) {
  std::ofstream out(p, std::ios::binary);
  const std::string block(kMiB, 'x');
  for (std::int64_t left = n; left > 0; left -= kMiB) out.write(block.data(), std::min(left, kMiB));
}

// Data counts once however many names lead to it; holes, links and what they
// point at do not count.
TEST(DiskUsage, CountsAllocatedDataOnceAndFollowsNoLink) {
  ombrel::testing::TempDir tmp;
  const fs::path root = tmp.path();
  const auto empty = allocatedBytes(root.string());
  writeBytes(root / "data", 4 * kMiB);
  fs::create_hard_link(root / "data", root / "again");
  const int fd = ::open((root / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1024 * kMiB), 0);
  ::close(fd);
  ombrel::testing::TempDir outside;
  writeBytes(fs::path(outside.path()) / "big", 8 * kMiB);
  fs::create_directory_symlink(outside.path(), root / "link");

  const auto used = allocatedBytes(root.string());
  EXPECT_TRUE(used.complete);
  const std::int64_t added = used.bytes - empty.bytes;
  EXPECT_GE(added, 4 * kMiB);
  EXPECT_LT(added, 5 * kMiB);
}

TEST(DiskUsage, NestingDeeperThanTheWalkIsReportedIncomplete) {
  ombrel::testing::TempDir tmp;
  fs::path dir = tmp.path();
  for (int i = 0; i < 6; ++i) fs::create_directory(dir /= "d");
  EXPECT_TRUE(allocatedBytes(tmp.path(), 6).complete);
  EXPECT_FALSE(allocatedBytes(tmp.path(), 5).complete);
  EXPECT_EQ(allocatedBytes(tmp.path() + "/missing").bytes, 0);
}

}  // namespace
