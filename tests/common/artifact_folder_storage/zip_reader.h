// Reads an archive back with independent readers (Python's zipfile and
// Info-ZIP's unzip), so that tests check the archive, not our own idea of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::testing {

struct ZipEntryInfo {
  std::string name;  // raw bytes of the stored name
  int compressType = -1;
  unsigned flagBits = 0;
  unsigned unixMode = 0;  // external attributes >> 16
  std::vector<int> dosTime;  // year, month, day, hour, minute, second
  std::optional<std::int64_t> extendedMtime;  // from the extended timestamp field
  std::string content;
};

struct ZipListing {
  bool readable = false;  // zipfile opened it and every CRC matched
  std::string error;
  std::vector<ZipEntryInfo> entries;
};

ZipListing readZip(const std::string& path);

// `unzip -tq` accepts the archive.
bool unzipTests(const std::string& path);

}  // namespace ombrel::testing
