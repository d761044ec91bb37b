#include "common/base/logger.h"

#include <unistd.h>

#include <ctime>

#include "common/base/files.h"
#include "common/base/mutex.h"

namespace ombrel {
namespace {

Mutex& sinkMutex() {
  static Mutex mu;
  return mu;
}

std::function<void(const std::string&)>& sink() REQUIRES(sinkMutex()) {
  static std::function<void(const std::string&)> s;
  return s;
}

}  // namespace

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  MutexLock lock(sinkMutex());
  if (sink()) {
    sink()(line);
  } else {
    // One write per line keeps lines whole; a failing standard error has
    // nowhere left to be reported.
    (void)writeAll(STDERR_FILENO, line);
  }
}

void setLogSink(std::function<void(const std::string&)> s) {
  MutexLock lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace ombrel
