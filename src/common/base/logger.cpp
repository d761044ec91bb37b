#include "common/base/logger.h"

#include <unistd.h>

#include <ctime>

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

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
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
    writeAll(STDERR_FILENO, line);  // one write per line keeps lines whole
  }
}

void setLogSink(std::function<void(const std::string&)> s) {
  MutexLock lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace ombrel
