/*
 * Normalises paths by splitting them at slashes and rebuilding them from the elements, as text
 * only. Joining, dirName, absPath and relPath build on cleanPath, so they share one canonical
 * form, while baseName just cuts the string. The only outside inputs are the working directory in
 * absPath and HOME in homeDir.
 */
#include "common/base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/files.h"

namespace ombrel {
namespace {

// Empty elements vanish, so "/a//b/" gives "a" and "b". The leading slash is lost too: a caller
// that cares must note it first, as cleanPath does.
std::vector<std::string_view> splitElements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (auto e : splitElements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // Only a real element can be cancelled: "a/../../b" becomes "../b", and the kept ".." is not
      // cancelled by a later one. Above the root there is nothing, so "/../a" becomes "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result.push_back('/');
    result.append(out[i]);
  }
  return result.empty() ? "." : result;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joining an empty first part with a slash would turn the relative "b" into the absolute "/b".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" yields "/"; without it the empty rest would clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return fail(errnoError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return joinPath(buf.data(), path);
}

Result<std::string> relPath(std::string_view base, std::string_view target) {
  // The cleaned strings must outlive the views that splitElements returns.
  const std::string cleanBase = cleanPath(base), cleanTarget = cleanPath(target);
  auto b = splitElements(cleanBase);
  auto t = splitElements(cleanTarget);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < b.size(); ++i) {
    // The name of the directory that this ".." left is unknown, so no path can lead back into it:
    // base "../a" with target "b" fails.
    if (b[i] == "..") return fail("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
    if (!out.empty()) out.push_back('/');
    out += "..";
  }
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(t[i]);
  }
  return out.empty() ? "." : out;
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

}  // namespace ombrel
