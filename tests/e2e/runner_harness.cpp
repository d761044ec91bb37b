/*
 * Runs ombrel as a child process against control and storage servers living in the test process,
 * and turns what it sends back into values a test can compare. startRunner brings up the servers,
 * puts them behind the one port of mux_, writes the config and returns once the runner has said
 * Hello. assign and stopTask then send to it, while waitFinal and waitForOutput wait on what
 * control_ receives, and reports reads the messages control_ has kept. Uploads arrive through a
 * callback into uploads_, guarded by uploadsMu_. TearDown stops the runner before the servers it
 * talks to.
 */
#include "e2e/runner_harness.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "common/base/uuid.h"
#include "support/settings_env.h"

namespace ombrel::testing {

namespace {

namespace fs = std::filesystem;

// Picks the variables a child must not inherit, so that settings in the developer's shell cannot
// change a test's result. A name matches either by being in the list or by starting with CODE_.
bool isSettingsVariable(std::string_view name) {
  static const std::vector<std::string> kNames = [] {
    auto names = settingsVariablesButEngine();
    names.insert(names.end(), {"HOME", "TMPDIR"});
    return names;
  }();
  return std::ranges::find(kNames, name) != kNames.end() || name.starts_with("CODE_");
}

// A status without a word of its own comes back as its enum name, so an unexpected one is readable
// in a failed comparison.
std::string statusWord(wire::JobStatus s) {
  switch (s) {
    case wire::JOB_STATUS_RUN: return "run";
    case wire::JOB_STATUS_COMPLETED: return "completed";
    case wire::JOB_STATUS_FAILED: return "failed";
    case wire::JOB_STATUS_STOPPED: return "stopped";
    default: return wire::JobStatus_Name(s);
  }
}

// Any status of this task other than RUN counts as final, so a value added to the enum later would
// end a wait as well.
bool isFinal(const wire::RunnerToServer& m, const std::string& taskID) {
  return m.has_task_status() && m.task_status().task_id() == taskID && m.task_status().status() != wire::JOB_STATUS_RUN;
}

}  // namespace

// HOME is both dropped and set, which leaves the child with just the given directory. TMPDIR is
// dropped without a replacement.
std::unique_ptr<ChildProcess> spawnProgram(const std::vector<std::string>& argv, const std::string& home,
                                           const std::string& outPath, const std::string& errPath) {
  return ChildProcess::spawn({.argv = argv,
                              .drop = isSettingsVariable,
                              .set = {{"HOME", home}},
                              .stdoutPath = outPath,
                              .stderrPath = errPath,
                              .stopGrace = 20s});
}

// ---- reports and values ----

std::string readFile(const std::string& path) {
  // A file that is missing or cannot be opened reads as an empty string, not as an error. Callers
  // that poll for a file rely on this.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A log piece becomes "stdout|hi", a status "status|failed|error=...". Empty fields are left out,
// so a plain success is just "status|completed".
std::string Report::describe() const {
  if (isLog) return stream + "|" + text;
  std::string out = "status|" + text;
  if (!error.empty()) out += "|error=" + error;
  if (!artifactID.empty()) out += "|artifact=" + artifactID;
  return out;
}

std::vector<std::string> describe(const std::vector<Report>& reports) {
  std::vector<std::string> out;
  out.reserve(reports.size());
  for (const auto& r : reports) out.push_back(r.describe());
  return out;
}

// Joins the pieces in the order given, so a test need not care how the output was cut: "he" and
// "llo" compare as "hello".
std::string joinedOutput(const std::vector<Report>& reports, std::string_view stream) {
  std::string out;
  for (const auto& r : reports)
    if (r.isLog && r.stream == stream) out += r.text;
  return out;
}

google::protobuf::Value text(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return v;
}

google::protobuf::Value jsonValue(const std::string& json) {
  google::protobuf::Value v;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &v).ok()) << json;
  return v;
}

// Lists the archive through the host's python3, as name and content pairs in archive order.
// Contents are decoded as UTF-8, so a binary entry makes the script fail, and its missing output
// is then reported as an unreadable archive.
std::vector<std::pair<std::string, std::string>> zipEntries(const std::string& path) {
  const std::string cmd =
      "python3 -c 'import json,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
      "print(json.dumps([[n, z.read(n).decode()] for n in z.namelist()]))' '" +
      path + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  std::vector<std::pair<std::string, std::string>> entries;
  // The false turns off exceptions: bad or empty output comes back as a discarded value, which the
  // next check turns into a test failure.
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "cannot read archive " << path << ": " << out;
    return entries;
  }
  for (const auto& e : parsed) entries.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return entries;
}

// ---- RunnerE2eTest ----

std::string RunnerE2eTest::writeSettings(const Settings& settings) const {
  std::ostringstream y;
  y << "token: " << kToken << "\n"
    << "artifact_tmp: " << dir_.path() << "/tmp\n"
    << "pull_policy: never\n"
    << "images:\n"
    << "  python: " << kPythonImage << "\n"
    << "  bash: " << kBusyboxImage << "\n";
  // Zero or less writes no line at all, which leaves the runner to its own default.
  if (settings.taskTimeoutMs > 0) y << "task_timeout: " << settings.taskTimeoutMs << "\n";
  return dir_.write("ombrel.yaml", y.str());
}

::testing::AssertionResult RunnerE2eTest::startRunner(const Settings& settings) {
  // Built from the same kToken that writeSettings puts in the config, so the control server and
  // the normal storage server accept only a runner that sends the configured token.
  const std::string authorization = std::string("Service ") + kToken;
  fs::create_directories(dir_.path() + "/tmp");
  fs::create_directories(dir_.path() + "/home");

  ControlServer::Options opts;
  opts.requiredAuthorization = authorization;
  control_ = ControlServer::start(opts);
  if (!control_) return ::testing::AssertionFailure() << "control server did not start";

  std::string error;
  std::uint16_t httpPort = 0;
  // The failing server answers with status 500 and storage_ is not started, so uploads() stays
  // empty in this mode.
  if (settings.failingStorage) {
    failingStorage_ = TestHttpServer::start();
    failingStorage_->setReply({500, "storage down", "text/plain"});
    httpPort = static_cast<std::uint16_t>(failingStorage_->port());
  } else {
    devserver::StorageServer::Options so;
    so.folder = dir_.path() + "/store";
    so.requiredAuthorization = authorization;
    so.onUpload = [this](const devserver::StorageServer::Upload& up) {
      std::lock_guard lock(uploadsMu_);
      uploads_.push_back(up);
    };
    if (!storage_.start(so, error)) return ::testing::AssertionFailure() << "storage: " << error;
    httpPort = storage_.port();
  }
  // Port 0 lets the system choose. The two servers must be up first because their ports are passed
  // in here, and the runner comes last because its -url needs the port chosen for mux_.
  if (!mux_.start("127.0.0.1", 0, static_cast<std::uint16_t>(control_->port()), httpPort, error)) {
    return ::testing::AssertionFailure() << "mux: " << error;
  }

  std::vector<std::string> argv = {OMBREL_BINARY, "-config", writeSettings(settings), "-url",
                                   "http://127.0.0.1:" + std::to_string(mux_.port())};
  argv.insert(argv.end(), settings.extraArgs.begin(), settings.extraArgs.end());
  runner_ = spawnProgram(argv, dir_.path() + "/home", dir_.path() + "/runner.out", dir_.path() + "/runner.err");
  if (!runner_) return ::testing::AssertionFailure() << "cannot spawn " << OMBREL_BINARY;
  // After the Hello a stream is open, so a test may call assign as soon as this method succeeds.
  if (!control_->waitForMessage([](const wire::RunnerToServer& m) { return m.has_hello(); }, 30s)) {
    return ::testing::AssertionFailure() << "no Hello; runner log:\n" << runnerLog();
  }
  return ::testing::AssertionSuccess();
}

void RunnerE2eTest::TearDown() {
  if (runner_) {
    // Every run ends in an orderly shutdown; a sanitizer report in the runner shows here as a non-zero status.
    EXPECT_EQ(stopRunner(), 0) << runnerLog();
    runner_.reset();
    // Checked after the runner has ended, so that lines written during its shutdown are searched
    // too.
    EXPECT_EQ(runnerLog().find(kToken), std::string::npos) << "the token reached the log:\n" << runnerLog();
  }
  mux_.stop();
  storage_.stop();
  failingStorage_.reset();
  if (control_) control_->shutdown();
  EngineTest::TearDown();
}

// Only sends, without waiting for the task to start. Each call has a fresh message ID, even when a
// task ID is sent twice.
void RunnerE2eTest::assign(const std::string& taskID, const std::string& code, const Vars& vars) {
  wire::ServerToRunner msg;
  msg.set_message_id(newUUID());
  auto* a = msg.mutable_task_assignment();
  a->set_task_id(taskID);
  a->set_command(code);
  for (const auto& [name, value] : vars) {
    auto* v = a->add_variables();
    v->set_name(name);
    *v->mutable_value() = value;
  }
  EXPECT_TRUE(control_->send(msg)) << "no open stream for task " << taskID;
}

// Empty means either that the runner exited, which is recorded as a failure here, or that time ran
// out, which is left for the caller to judge.
std::optional<wire::RunnerToServer> RunnerE2eTest::waitWhileRunnerLives(
    const std::function<bool(const wire::RunnerToServer&)>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  // In slices, so that a runner that died is reported at once rather than at the time-out.
  for (;;) {
    // A time-out of 600 ms is waited in slices of about 250, 250 and 100 ms. Once the deadline has
    // passed the remainder is negative, and the next line raises it to zero.
    const auto slice = std::min<steady_clock::duration>(250ms, deadline - steady_clock::now());
    // Messages are looked at before the exit status, so a match that is already there is returned
    // even if the runner has since died.
    if (auto m = control_->waitForMessage(pred, std::max<steady_clock::duration>(slice, 0ms))) return m;
    if (auto status = runner_ ? runner_->wait(0ms) : std::nullopt) {
      ADD_FAILURE() << "the runner exited with status " << *status << "; its log:\n" << runnerLog();
      return std::nullopt;
    }
    if (steady_clock::now() >= deadline) return std::nullopt;
  }
}

std::optional<wire::TaskStatus> RunnerE2eTest::waitFinal(const std::string& taskID, std::chrono::milliseconds timeout) {
  auto m = waitWhileRunnerLives([&](const wire::RunnerToServer& m) { return isFinal(m, taskID); }, timeout);
  if (!m) return std::nullopt;
  return m->task_status();
}

// Without a final status the failure is recorded and an empty TaskStatus returned, so the calling
// test carries on and its own checks may fail as well.
wire::TaskStatus RunnerE2eTest::runTask(const std::string& taskID, const std::string& code, const Vars& vars) {
  assign(taskID, code, vars);
  if (auto s = waitFinal(taskID)) return *s;
  ADD_FAILURE() << "no final status for task " << taskID << "; runner log:\n" << runnerLog();
  return {};
}

// The piece must lie within a single log message, from either stream. Text split over two messages
// is not found here, though joinedOutput would show it whole.
bool RunnerE2eTest::waitForOutput(const std::string& taskID, std::string_view piece,
                                  std::chrono::milliseconds timeout) {
  return waitWhileRunnerLives(
             [&](const wire::RunnerToServer& m) {
               return m.has_task_log() && m.task_log().task_id() == taskID &&
                      m.task_log().data().find(piece) != std::string::npos;
             },
             timeout)
      .has_value();
}

void RunnerE2eTest::stopTask(const std::string& taskID) {
  wire::ServerToRunner msg;
  msg.set_message_id(newUUID());
  msg.mutable_stop_task()->set_task_id(taskID);
  EXPECT_TRUE(control_->send(msg));
}

// Logs and statuses stay in the order control_ lists them, so a test can check that output comes
// before the final status. For a log, text holds the data; for a status, the word.
std::vector<Report> RunnerE2eTest::reports(const std::string& taskID) const {
  std::vector<Report> out;
  for (const auto& m : control_->allMessages()) {
    if (m.has_task_log() && m.task_log().task_id() == taskID) {
      const bool err = m.task_log().stream() == wire::TASK_STREAM_STDERR;
      out.push_back({true, err ? "stderr" : "stdout", m.task_log().data(), "", ""});
    } else if (m.has_task_status() && m.task_status().task_id() == taskID) {
      const auto& s = m.task_status();
      out.push_back({false, "", statusWord(s.status()), s.error(), s.artifact_id()});
    }
  }
  return out;
}

// Empty if no runner was started or if it is still running after 30 s, so comparing the result
// with 0 fails in both cases.
std::optional<int> RunnerE2eTest::stopRunner() {
  if (!runner_) return std::nullopt;
  runner_->signal(SIGTERM);
  return runner_->wait(30s);
}

std::string RunnerE2eTest::runnerLog() const { return readFile(dir_.path() + "/runner.err"); }

std::vector<devserver::StorageServer::Upload> RunnerE2eTest::uploads() const {
  // The upload callback appends under the same lock. The caller gets a copy, which later uploads
  // do not change.
  std::lock_guard lock(uploadsMu_);
  return uploads_;
}

std::vector<std::string> RunnerE2eTest::containersOf(const std::string& taskID) const {
  auto id = parseUUID(taskID);
  // The message takes the place of a container name, so a test expecting an empty list fails and
  // shows the bad ID.
  if (!id) return {"invalid task ID " + taskID};
  // The runner names containers by the canonical form of the ID, whatever form was sent.
  return containersNamed(*cli_, std::string(kContainerPrefix) + formatUUID(*id));
}

std::vector<std::string> RunnerE2eTest::workspacesLeft() const {
  std::vector<std::string> left;
  std::error_code ec;
  // With the error code given, a missing directory yields no entries instead of throwing, and the
  // result is empty.
  for (const auto& e : fs::directory_iterator(dir_.path() + "/tmp", ec))
    if (e.path().filename().string().starts_with("ombrel-workspace-")) left.push_back(e.path().string());
  return left;
}

}  // namespace ombrel::testing
