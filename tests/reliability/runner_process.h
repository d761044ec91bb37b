// The ombrel program as a child process, for tests that treat it from the
// outside: signals, exit status, its log, and what /proc shows about it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::reliability {

class RunnerProcess {
 public:
  // Starts `binary` with `args`; its standard error goes to `logPath`. The
  // environment is the test's own without the `unset` names, with `env`
  // entries added (or replacing).
  RunnerProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& logPath,
                const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& unset = {});
  ~RunnerProcess();  // kills a child that is still running
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status, or nullopt when it has not ended by then; -N for signal N.
  std::optional<int> waitExit(std::chrono::steady_clock::duration timeout);

  std::string log() const;
  bool waitForLog(const std::string& needle, std::chrono::steady_clock::duration timeout) const;
  std::size_t countInLog(const std::string& needle) const;

  // From /proc while it runs: open descriptors, threads, resident KiB.
  std::size_t openFds() const;
  std::size_t threads() const;
  long residentKiB() const;
  long peakResidentKiB() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::string logPath_;
};

}  // namespace ombrel::reliability
