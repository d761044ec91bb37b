/*
 * Starts a program with posix_spawn, signals it, polls for its exit and searches its standard
 * error file. A successful spawn() hands the pid to a ChildProcess, which has to reap it. Only
 * wait() records status_; once that is set the pid is reaped, so signal() and the destructor leave
 * it alone. The log methods read the file afresh at each call and depend on stderrPath.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ombrel::testing {
namespace {

// The drop filter applies only to inherited names: one that is both dropped and in the set entries
// ends up with the set value.
std::vector<std::string> childEnvironment(const ChildProcess::Options& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (options.set.contains(name) || (options.drop && options.drop(name))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.set) env.push_back(fmt::format("{}={}", name, value));
  return env;
}

// The result points into the given strings, which must stay alive and unchanged while it is used.
// The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(Options options) {
  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = childEnvironment(options);
  auto argp = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end of file at once instead of sharing the test's own.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.stdoutPath.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  if (!options.stderrPath.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid = -1;
  // The path is used as given, without a PATH search, so argv needs at least the program.
  const int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return nullptr;
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(options)));
}

ChildProcess::~ChildProcess() {
  // Already reaped: the system may have given the pid to another process.
  if (status_) return;
  if (options_.stopGrace > std::chrono::milliseconds::zero()) {
    signal(SIGTERM);
    if (wait(options_.stopGrace)) return;
  }
  ::kill(pid_, SIGKILL);
  int ws = 0;
  ::waitpid(pid_, &ws, 0);
}

void ChildProcess::signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

// Looks at the child at least once, even with a zero timeout. After a success, later calls return
// the stored status.
std::optional<int> ChildProcess::wait(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int ws = 0;
    const pid_t got = ::waitpid(pid_, &ws, WNOHANG);
    if (got == pid_) {
      // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    } else if (got < 0 || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      // Polling: a child's end cannot be waited for with a time-out otherwise.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return status_;
}

std::string ChildProcess::log() const {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(options_.stderrPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ChildProcess::waitForLog(std::string_view needle, std::chrono::steady_clock::duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (log().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t ChildProcess::countInLog(std::string_view needle) const {
  const std::string text = log();
  std::size_t n = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa". The needle must not be empty, since
  // the search advances by its length.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace ombrel::testing
