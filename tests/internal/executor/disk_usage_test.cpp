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
  const auto empty = measureTree(Context::background(), root.string());
  writeBytes(root / "data", 4 * kMiB);
  fs::create_hard_link(root / "data", root / "again");
  const int fd = ::open((root / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1024 * kMiB), 0);
  ::close(fd);
  ombrel::testing::TempDir outside;
  writeBytes(fs::path(outside.path()) / "big", 8 * kMiB);
  fs::create_directory_symlink(outside.path(), root / "link");

  const auto used = measureTree(Context::background(), root.string());
  EXPECT_TRUE(used.complete);
  const std::int64_t added = used.bytes - empty.bytes;
  EXPECT_GE(added, 4 * kMiB);
  EXPECT_LT(added, 5 * kMiB);
  EXPECT_EQ(used.files, 3);  // data (once), sparse, link
}

// Empty files and directories take no data blocks but count as files, and a
// walk stops as soon as it is past a cap, whatever else the tree holds.
TEST(DiskUsage, CountsFilesAndStopsOncePastACap) {
  ombrel::testing::TempDir tmp;
  const fs::path root = tmp.path();
  for (int d = 0; d < 10; ++d) {
    fs::create_directory(root / std::to_string(d));
    for (int f = 0; f < 99; ++f) std::ofstream(root / std::to_string(d) / std::to_string(f));
  }
  writeBytes(root / "0" / "data", 2 * kMiB);
  const auto all = measureTree(Context::background(), root.string());
  EXPECT_TRUE(all.complete);
  EXPECT_EQ(all.files, 10 + 10 * 99 + 1);

  struct Case {
    DiskWalkLimits limits;
    std::int64_t wantFiles;
  } cases[] = {
      {{.files = 50}, 51},              // stops at the first file past the cap
      {{.files = all.files}, all.files},  // at the cap: the whole tree
      {{.bytes = kMiB}, -1},            // stops at the data; fewer than all files seen
  };
  for (const auto& c : cases) {
    const auto got = measureTree(Context::background(), root.string(), c.limits);
    EXPECT_TRUE(got.complete);
    if (c.wantFiles >= 0) {
      EXPECT_EQ(got.files, c.wantFiles);
    }
    if (c.limits.bytes > 0) {
      EXPECT_GT(got.bytes, c.limits.bytes);
      EXPECT_LT(got.files, all.files);
    }
  }
}

// A walk that runs out of time, or whose context ends, cannot vouch for the
// tree; nor can one whose root cannot be opened.
TEST(DiskUsage, AWalkOutOfTimeOrWithoutItsRootIsIncomplete) {
  ombrel::testing::TempDir tmp;
  for (int f = 0; f < 1000; ++f) std::ofstream(fs::path(tmp.path()) / std::to_string(f));
  EXPECT_FALSE(measureTree(Context::background(), tmp.path(), {.deadline = Clock::now()}).complete);
  auto [ended, cancel] = Context::withCancel(Context::background());
  cancel();
  EXPECT_FALSE(measureTree(ended, tmp.path()).complete);
  EXPECT_FALSE(measureTree(Context::background(), tmp.path() + "/missing").complete);
}

TEST(DiskUsage, NestingDeeperThanTheWalkIsReportedIncomplete) {
  ombrel::testing::TempDir tmp;
  fs::path dir = tmp.path();
  for (int i = 0; i < 6; ++i) fs::create_directory(dir /= "d");
  EXPECT_TRUE(measureTree(Context::background(), tmp.path(), {.maxDepth = 6}).complete);
  EXPECT_FALSE(measureTree(Context::background(), tmp.path(), {.maxDepth = 5}).complete);
}

}  // namespace
