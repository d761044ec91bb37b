// Reading one directory: the names in it without "." and "..", sorted by
// bytes, so that whatever is built from them does not depend on the order in
// which the file system keeps them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace ombrel {

struct DirEntry {
  std::string name;
  mode_t type;  // the S_IFMT bits, as lstat sees the entry
  off_t size;
  // The inode, for telling further names (hard links) of one file.
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t links = 1;
};

// The names in the directory open at `dirFd`, read from its start. `dirFd`
// stays open and the caller's; `path` only names it in errors ("open <path>",
// "readdirent <path>").
Result<std::vector<std::string>> dirNames(int dirFd, std::string_view path);

// The same names, each with its own type and size; an entry that cannot be
// lstat'ed fails the whole read ("lstat <path>/<name>").
Result<std::vector<DirEntry>> dirEntries(int dirFd, std::string_view path);

}  // namespace ombrel
