#include "internal/executor/oom_kills.h"

#include <charconv>
#include <string_view>

#include "common/base/files.h"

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
    line.remove_prefix(key.size() + 1);
    std::int64_t n = 0;
    if (std::from_chars(line.data(), line.data() + line.size(), n).ec == std::errc()) return n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> oomKills(std::int64_t pid, const std::string& procRoot, const std::string& cgroupRoot) {
  const auto cgroups = readTextFile(procRoot + "/" + std::to_string(pid) + "/cgroup");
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
  if (v1) {
    if (auto control = readTextFile(cgroupRoot + "/memory" + *v1 + "/memory.oom_control"))
      return keyedNumber(*control, "oom_kill");
  }
  if (v2) {
    if (auto events = readTextFile(cgroupRoot + *v2 + "/memory.events")) return keyedNumber(*events, "oom_kill");
  }
  return std::nullopt;
}

}  // namespace ombrel
