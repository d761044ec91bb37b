#include "common/artifact_folder_storage/folder_paths.h"

#include "common/base/paths.h"
#include "common/base/text.h"
#include "common/base/try.h"

namespace ombrel {
namespace {

// Whether the relative path from `base` to `target` (both absolute and clean)
// climbs out of `base`, i.e. would be ".." or begin with "../".
bool escapes(std::string_view base, std::string_view target) {
  if (target == base) return false;
  const std::string prefix = base == "/" ? "/" : std::string(base) + "/";
  return !target.starts_with(prefix);
}

}  // namespace

std::string expandTildeLocal(std::string_view path) {
  const std::string_view p = trimSpace(path);
  if (p.empty()) return "";
  if (p != "~" && !p.starts_with("~/")) return std::string(p);
  std::string home = homeDir();
  if (home.empty()) return std::string(p);
  if (p == "~") return home;
  return joinPath(home, p.substr(2));
}

Result<std::string> safeJoinWithin(std::string_view base, std::string_view name) {
  const std::string_view trimmedName = trimSpace(name);
  if (trimmedName.empty()) return fail("empty name");
  const std::string clean = cleanPath(trimmedName);
  if (clean.starts_with("/")) return fail("absolute paths are not allowed: " + quote(name));
  if (clean == ".") return fail("invalid name: " + quote(name));

  ASSIGN_OR_RETURN(const std::string absBase, absPath(base));
  ASSIGN_OR_RETURN(std::string target, absPath(joinPath(base, clean)));
  // ".." under the root base "/" cleans back to the base itself: that names the
  // folder, not a file in it.
  if (target == absBase) return fail("invalid name: " + quote(name));
  if (escapes(absBase, target)) return fail("path escapes base dir: " + quote(name));
  return target;
}

}  // namespace ombrel
