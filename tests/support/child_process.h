// A program started as a child process, for tests that treat it from the
// outside: its arguments and environment, its output in files, signals, a
// bounded wait for its exit or for a line in its log. The destructor ends a
// child still running and reaps it, on every path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // The environment is the test's own without the names `drop` accepts,
    // with the `set` entries added (or replacing).
    std::function<bool(std::string_view name)> drop;
    std::map<std::string, std::string> set;
    std::string stdoutPath;  // empty: inherited
    std::string stderrPath;  // empty: inherited; the file log() reads
    // How long the destructor lets a running child take after SIGTERM before
    // SIGKILL; zero sends SIGKILL at once.
    std::chrono::milliseconds stopGrace{0};
  };

  // Nothing when the program cannot be started.
  static std::unique_ptr<ChildProcess> spawn(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (128 + N after signal N); nothing when it has not ended by then.
  std::optional<int> wait(std::chrono::steady_clock::duration timeout);

  // The standard error file as it is now.
  std::string log() const;
  bool waitForLog(std::string_view needle, std::chrono::steady_clock::duration timeout) const;
  std::size_t countInLog(std::string_view needle) const;

 private:
  ChildProcess(pid_t pid, Options options) : pid_(pid), options_(std::move(options)) {}

  pid_t pid_;
  const Options options_;
  std::optional<int> status_;
};

}  // namespace ombrel::testing
