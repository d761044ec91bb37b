#include "internal/executor/disk_usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "common/base/tree_walk.h"
#include "common/base/unique_fd.h"

namespace ombrel {
namespace {

constexpr std::int64_t kBlockBytes = 512;  // st_blocks' unit, whatever the file system's block
// Clock reads are cheap, but not free per entry.
constexpr std::int64_t kLookEvery = 256;

class Counter : public TreeVisitor {
 public:
  Counter(const Context& ctx, const DiskWalkLimits& limits) : ctx_(ctx), limits_(limits) {}

  void addBlocks(const struct stat& st) { usage_.bytes += static_cast<std::int64_t>(st.st_blocks) * kBlockBytes; }

  Result<TreeStep> visit(const TreeEntry& e) override {
    // A file with several names would otherwise count once per name.
    if (S_ISDIR(e.st.st_mode) || e.st.st_nlink <= 1 || seen_.emplace(e.st.st_dev, e.st.st_ino).second) {
      addBlocks(e.st);
      ++usage_.files;
    }
    if (past(usage_.bytes, limits_.bytes) || past(usage_.files, limits_.files)) return TreeStep::Stop;
    if (++sinceLook_ >= kLookEvery) {
      sinceLook_ = 0;
      if (ctx_.isDone() || Clock::now() >= limits_.deadline) return incomplete();
    }
    return TreeStep::Next;
  }

  // What could not be read cannot be vouched for: a task must not hide files
  // from the count behind a directory the runner cannot list.
  Status trouble(const TreeTrouble& /*t*/) override {
    usage_.complete = false;
    return {};
  }

  Status tooDeep(const TreeEntry& /*entry*/) override {
    usage_.complete = false;
    return {};
  }

  DiskUsage result() const { return usage_; }

 private:
  static bool past(std::int64_t n, std::int64_t cap) { return cap > 0 && n > cap; }

  TreeStep incomplete() {
    usage_.complete = false;
    return TreeStep::Stop;
  }

  const Context& ctx_;
  const DiskWalkLimits& limits_;
  DiskUsage usage_;
  std::int64_t sinceLook_ = 0;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

DiskUsage measureTree(const Context& ctx, const std::string& root, const DiskWalkLimits& limits) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {.complete = false};
  Counter counter(ctx, limits);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) counter.addBlocks(st);
  (void)walkTree(fd.get(), root, counter,
                 {.maxDepth = limits.maxDepth});  // the counter turns every trouble into a count
  return counter.result();
}

}  // namespace ombrel
