// Where artifact folders live and how a caller's file name maps into one:
// home-relative base directories, and names that can never leave the folder.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

// "~" and "~/..." against HOME after trimming blanks; without a home they stay
// as they are; every other form ("~user" too) is only trimmed.
std::string expandTildeLocal(std::string_view path);

// The absolute path of the relative `name` inside `base`, refused when `name` is
// blank, absolute, names `base` itself or climbs out of it. Purely lexical.
Result<std::string> safeJoinWithin(std::string_view base, std::string_view name);

}  // namespace ombrel
