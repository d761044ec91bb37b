#include "bench_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/base/uuid.h"

namespace ombrel::bench {

Harness::Harness(std::string workDir) : workDir_(std::move(workDir)) {}

Harness::~Harness() {
  mux_.stop();
  if (control_) control_->shutdown();
  storage_.stop();
}

bool Harness::start(std::string& error) {
  if (!storage_.start({workDir_ + "/store", "", {}}, error)) return false;
  devserver::ControlServer::Options opts;
  opts.onMessage = [this](const wire::RunnerToServer& m) { onMessage(m); };
  control_ = devserver::ControlServer::start(opts);
  if (!control_) {
    error = "cannot start the control server";
    return false;
  }
  return mux_.start("127.0.0.1", 0, static_cast<std::uint16_t>(control_->port()), storage_.port(), error);
}

std::string Harness::directURL() const { return control_->url(); }
std::string Harness::uploadURL() const { return fmt::format("http://127.0.0.1:{}", mux_.port()); }

void Harness::setMarker(std::string marker) {
  std::lock_guard lock(mu_);
  marker_ = std::move(marker);
}

std::string Harness::assign(const std::string& code, const std::map<std::string, std::string>& vars) {
  wire::ServerToRunner msg;
  msg.set_message_id(newUUID());
  auto* a = msg.mutable_task_assignment();
  std::string id = newUUID();
  a->set_task_id(id);
  a->set_command(code);
  auto addVar = [a](const std::string& name, const std::string& value) {
    auto* v = a->add_variables();
    v->set_name(name);
    v->mutable_value()->set_string_value(value);
  };
  addVar("CODE_LANGUAGE", "bash");
  for (const auto& [name, value] : vars) addVar(name, value);
  {
    std::lock_guard lock(mu_);
    tasks_[id].assigned = Clock::now();
  }
  control_->send(msg);
  return id;
}

bool Harness::stopTask(const std::string& id) {
  wire::ServerToRunner msg;
  msg.set_message_id(newUUID());
  msg.mutable_stop_task()->set_task_id(id);
  return control_->send(msg);
}

std::optional<TaskRecord> Harness::waitFinal(const std::string& id, Clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return tasks_[id].final.has_value(); })) return std::nullopt;
  return tasks_[id];
}

bool Harness::waitMarker(const std::string& id, Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return tasks_[id].sawMarker || tasks_[id].final.has_value(); }) &&
         tasks_[id].sawMarker;
}

TaskRecord Harness::record(const std::string& id) {
  std::lock_guard lock(mu_);
  return tasks_[id];
}

std::optional<Clock::time_point> Harness::waitHello(std::size_t n, Clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return hellos_.size() >= n; })) return std::nullopt;
  return hellos_[n - 1];
}

std::size_t Harness::hellos() {
  std::lock_guard lock(mu_);
  return hellos_.size();
}

std::size_t Harness::finishedCount() {
  std::lock_guard lock(mu_);
  return finished_;
}

void Harness::waitFinishedChange(std::size_t seen, Clock::duration timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return finished_ != seen; });
}

void Harness::onMessage(const wire::RunnerToServer& m) {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  if (m.has_hello()) {
    hellos_.push_back(now);
  } else if (m.has_task_log()) {
    auto& t = tasks_[m.task_log().task_id()];
    if (t.logMessages++ == 0) t.firstLog = now;
    t.lastLog = now;
    t.logBytes += m.task_log().data().size();
    if (!marker_.empty() && m.task_log().data().find(marker_) != std::string::npos) t.sawMarker = true;
  } else if (m.has_task_status()) {
    const auto& s = m.task_status();
    auto& t = tasks_[s.task_id()];
    if (!s.artifact_id().empty()) t.artifactID = s.artifact_id();
    if (s.status() == wire::JOB_STATUS_RUN || t.final) return;
    t.final = s.status();
    t.finished = now;
    t.error = s.error();
    ++finished_;
  } else {
    return;
  }
  cv_.notify_all();
}

std::optional<Clock::time_point> RunnerProcess::start(const RunnerSettings& s, std::string& error) {
  stop();
  // Numbered across all runner processes, so no two share a settings file or log.
  static std::atomic<int> serial{0};
  const std::string dir = fmt::format("{}/runner-{}", workDir_, ++serial);
  std::filesystem::create_directories(dir + "/tmp");
  const std::string config = dir + "/ombrel.yaml";
  std::ofstream(config) << fmt::format(
      "url: {}\nname: bench-runner\nconcurrency: {}\nsession_timeout: 10000\ntask_timeout: 900000\n"
      "artifact_tmp: {}/artifacts\npull_policy: never\nupload_artifacts: false\n{}{}{}{}"
      "images:\n  bash: ombrel-test/busybox:1\n  python: ombrel-test/python:1\n",
      s.url, s.concurrency, dir, s.dockerHost.empty() ? "" : fmt::format("docker_host: {}\n", s.dockerHost),
      s.runtime.empty() ? "" : fmt::format("runtime: {}\ninstall_runtime: {}\n", s.runtime, s.runtime),
      s.warmContainers.empty() ? "" : fmt::format("warm_containers: \"{}\"\n", s.warmContainers),
      s.outboundMerge ? "" : "outbound_merge: false\n");
  logPath_ = dir + "/ombrel.log";
  // Everything the child needs is made before the fork: the harness has
  // threads, so the child may only call async-signal-safe functions.
  std::vector<std::string> env = {"TMPDIR=" + dir + "/tmp"};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {binary_.c_str(), "-config", config.c_str(), nullptr};
  const auto before = Clock::now();
  pid_ = fork();
  if (pid_ < 0) {
    error = "fork failed";
    return std::nullopt;
  }
  if (pid_ == 0) {
    int log = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execve(argv[0], const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  return before;
}

bool RunnerProcess::stop() {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  bool clean = true;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      clean = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return clean;
}

long long RunnerProcess::statusBytes(const std::string& field) const {
  std::ifstream in(fmt::format("/proc/{}/status", pid_));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(field.size() + 1));
    long long kib = 0;
    fields >> kib;
    return kib * 1024;
  }
  return 0;
}

double RunnerProcess::cpuSeconds() const {
  // The process's CPU clock counts nanoseconds, ended threads included;
  // /proc/<pid>/stat counts clock ticks (10 ms), coarser than a whole task.
  clockid_t clock{};
  timespec used{};
  if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

bool RunnerProcess::resetPeak() const {
  std::ofstream clear(fmt::format("/proc/{}/clear_refs", pid_));
  clear << "5";
  clear.flush();
  return clear.good();
}

int runQuiet(const std::vector<std::string>& argv, std::string* stdoutText, double* cpuSeconds) {
  int pipeFds[2] = {-1, -1};
  if (stdoutText && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(stdoutText ? pipeFds[1] : null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (stdoutText) {
    close(pipeFds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) stdoutText->append(buf, static_cast<std::size_t>(n));
    close(pipeFds[0]);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (cpuSeconds) {
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    *cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ombrel::bench
