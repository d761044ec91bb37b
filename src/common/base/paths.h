// Lexical path handling: joining and cleaning never touch the file system and
// never resolve symbolic links.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace ombrel {

// Collapses repeated separators, drops "." elements, resolves ".." against the
// element before it, removes a trailing separator; "" becomes ".".
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string joinPath(std::string_view a, std::string_view b);
// The last element of a path ("" gives ".", "/" gives "/").
std::string baseName(std::string_view path);
// The path without its last element, cleaned.
std::string dirName(std::string_view path);
// An absolute, cleaned form; a relative path is taken against the working directory.
Result<std::string> absPath(std::string_view path);
// The relative path from `base` to `target`, both absolute and clean.
Result<std::string> relPath(std::string_view base, std::string_view target);
// The user's home directory from HOME; empty when unset.
std::string homeDir();

}  // namespace ombrel
