/*
 * Runs a program as a child process and observes it from outside. The constructor spawns it with a
 * merged environment and its standard error sent to a file, which log() and the functions built on
 * it read back. waitExit() polls for the end and stores the status in exit_; once that is set, the
 * child has been reaped and its process ID must not be signalled again. The resource readers look
 * the process up in /proc.
 */
#include "reliability/runner_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ombrel::reliability {
namespace {

// Inherited entries named in `extra` are left out before the new ones are appended, so no name
// occurs twice: A=1 with an extra A=2 gives only A=2. A name in both lists ends up set.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra,
                                           const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra.contains(name) && std::find(unset.begin(), unset.end(), name) == unset.end()) out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into `items`, which must outlive them unchanged. The closing null marks the
// end of the array for posix_spawn().
std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

long statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon makes the whole field name match, not just its beginning. A line such as "VmRSS:
    // 1234 kB" yields 1234, with the unit left unread.
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream rest(line.substr(field.size() + 1));
    long value = -1;
    rest >> value;
    return value;
  }
  return -1;
}

}  // namespace

RunnerProcess::RunnerProcess(const std::string& binary, const std::vector<std::string>& args,
                             const std::string& logPath, const std::map<std::string, std::string>& env,
                             const std::vector<std::string>& unset)
    : logPath_(logPath) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = mergedEnvironment(env, unset);
  auto argvPtrs = pointers(argv);
  auto envPtrs = pointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // posix_spawn() does not search PATH, so `binary` must be a path. After a failure the content of
  // pid_ is unspecified, hence the explicit -1 that started() tests.
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

RunnerProcess::~RunnerProcess() {
  // After a reaped exit the system may give the same ID to another process, which a kill here
  // would hit.
  if (pid_ <= 0 || exit_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

void RunnerProcess::signal(int sig) const {
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<int> RunnerProcess::waitExit(std::chrono::steady_clock::duration timeout) {
  if (exit_ || pid_ <= 0) return exit_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The child is checked before the clock, so even a zero timeout notices one that has already
  // ended.
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Exit code 3 is stored as 3, and an end by SIGKILL as -9.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exit_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

std::string RunnerProcess::log() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the log and the deadline are watched: if the child dies without writing `needle`, the wait
// lasts the full timeout.
bool RunnerProcess::waitForLog(const std::string& needle, std::chrono::steady_clock::duration timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (log().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t RunnerProcess::countInLog(const std::string& needle) const {
  const std::string text = log();
  std::size_t n = 0;
  // Matches do not overlap: "aa" counts twice in "aaaa". `needle` must not be empty, or the
  // position would never advance.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::size_t RunnerProcess::openFds() const {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::size_t RunnerProcess::threads() const {
  const long n = statusField(pid_, "Threads");
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

long RunnerProcess::residentKiB() const { return statusField(pid_, "VmRSS"); }
long RunnerProcess::peakResidentKiB() const { return statusField(pid_, "VmHWM"); }

}  // namespace ombrel::reliability
