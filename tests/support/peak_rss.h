// Peak resident memory of the test process, for tests that show an operation
// works in bounded memory whatever the size of its data.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace ombrel::testing {

// VmHWM in bytes; 0 when it can't be read.
inline long long peakRssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    long long kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

// Lowers the peak to the current resident size, so that a later peakRssBytes()
// shows only what came after; false where the kernel refuses.
inline bool resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

}  // namespace ombrel::testing
