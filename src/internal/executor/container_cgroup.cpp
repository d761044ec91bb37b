#include "internal/executor/container_cgroup.h"

#include <sys/stat.h>

#include <string_view>

#include "common/base/files.h"
#include "common/base/text.h"

namespace ombrel {
namespace {

// Takes the text up to the next `sep` (or all of it) off the front of `text`.
std::string_view takeUntil(std::string_view& text, char sep) {
  const auto at = text.find(sep);
  const std::string_view head = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return head;
}

// The number after "<key> " on a line of its own.
std::optional<std::int64_t> keyedNumber(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::string_view line = takeUntil(text, '\n');
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
    if (auto n = parseInteger<std::int64_t>(line.substr(key.size() + 1))) return n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryCgroup> memoryCgroup(std::int64_t pid, const HostRoots& roots) {
  const auto cgroups = readTextFile(roots.proc + "/" + std::to_string(pid) + "/cgroup");
  if (!cgroups) return std::nullopt;
  // Lines are "<id>:<controllers>:<path>"; v1 names the memory controller,
  // v2 has the one line "0::<path>".
  std::optional<std::string> v1, v2;
  std::string_view text = *cgroups;
  while (!text.empty()) {
    const std::string_view line = takeUntil(text, '\n');
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (controllers.empty() && line.substr(0, first) == "0") v2 = path;
    for (std::string_view rest = controllers; !rest.empty();) {
      if (takeUntil(rest, ',') == "memory") v1 = path;
    }
  }
  if (v1) return MemoryCgroup{.dir = roots.cgroup + "/memory" + *v1};
  if (v2) return MemoryCgroup{.dir = roots.cgroup + *v2, .v2 = true};
  return std::nullopt;
}

std::optional<std::int64_t> oomKills(const MemoryCgroup& cgroup) {
  const auto text = readTextFile(cgroup.dir + (cgroup.v2 ? "/memory.events" : "/memory.oom_control"));
  if (!text) return std::nullopt;
  return keyedNumber(*text, "oom_kill");
}

std::optional<std::int64_t> oomKills(std::int64_t pid, const HostRoots& roots) {
  const auto cgroup = memoryCgroup(pid, roots);
  if (!cgroup) return std::nullopt;
  return oomKills(*cgroup);
}

std::optional<bool> othersInCgroup(std::int64_t pid, const HostRoots& roots) {
  const auto cgroup = memoryCgroup(pid, roots);
  if (!cgroup) return std::nullopt;
  const auto procs = readTextFile(cgroup->dir + "/cgroup.procs");
  if (!procs) return std::nullopt;
  std::string_view text = *procs;
  while (!text.empty()) {
    const std::string_view line = takeUntil(text, '\n');
    if (!line.empty() && parseInteger<std::int64_t>(line) != pid) return true;
  }
  return false;
}

std::optional<bool> inHostPidNamespace(const HostRoots& roots) {
  // The kernel gives the initial PID namespace this fixed inode number
  // (PROC_PID_INIT_INO); every other one gets its own.
  constexpr ino_t kInitPidNamespaceInode = 0xEFFFFFFCU;
  struct stat st {};
  if (::stat((roots.proc + "/self/ns/pid").c_str(), &st) != 0) return std::nullopt;
  return st.st_ino == kInitPidNamespaceInode;
}

}  // namespace ombrel
