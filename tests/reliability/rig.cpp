/*
 * Builds the surroundings of a runner inside the test process and lets a test drive and watch it.
 * The constructor starts a storage back-end, then the control server, then a mux that puts both
 * behind the one address url() returns; an early return on the way leaves ready() false.
 * startRunner() writes a configuration file pointing at that address, spawns the binary and waits
 * for a new stream. After that, assign() and stopTask() send messages to the runner, and the
 * status and output helpers pick their answers out of what the control server received. Check
 * ready() first, since control_ may still be null.
 */
#include "reliability/rig.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base/uuid.h"
#include "devserver/port_mux.h"
#include "devserver/storage_server.h"
#include "support/engine_fixture.h"
#include "support/settings_env.h"

namespace ombrel::reliability {
namespace fs = std::filesystem;

namespace {

// A port that nothing listens on: bound once by us, then released.
std::uint16_t unusedPort() {
  // The port in `addr` stays 0, so the kernel picks a free one and getsockname() reads it back.
  // The socket never listens, so no client can have connected to it in the meantime.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  // Port 0 fails the caller's connect the same way a dead port does.
  return bound ? ntohs(addr.sin_port) : 0;
}

// Optional settings are written only when set, which leaves the rest to the runner's defaults: a
// taskTimeoutMs of 0 gives no task_timeout line rather than a timeout of 0.
std::string configText(const Rig& rig, const RunnerSettings& s) {
  std::string text = "url: " + rig.url() + "\n";
  text += "concurrency: " + std::to_string(s.concurrency) + "\n";
  text += "artifact_tmp: " + (s.artifactTmp.empty() ? rig.base() : s.artifactTmp) + "\n";
  text += "pull_policy: never\n";
  text += "memory: " + s.memory + "\n";
  text += "pids_limit: " + std::to_string(s.pidsLimit) + "\n";
  if (!s.user.empty()) text += "user: \"" + s.user + "\"\n";
  if (s.taskTimeoutMs > 0) text += "task_timeout: " + std::to_string(s.taskTimeoutMs) + "\n";
  if (!s.dockerHost.empty()) text += "docker_host: " + s.dockerHost + "\n";
  if (!s.diskLimit.empty()) text += "disk_limit: " + s.diskLimit + "\n";
  if (!s.fileLimit.empty()) text += "file_limit: " + s.fileLimit + "\n";
  if (!s.warmContainers.empty()) text += "warm_containers: \"" + s.warmContainers + "\"\n";
  if (!s.runtime.empty()) text += "runtime: " + s.runtime + "\ninstall_runtime: " + s.runtime + "\n";
  text += "images:\n  bash: " + std::string(testing::kBusyboxImage) + "\n  python: " + testing::kPythonImage + "\n";
  return text;
}

// Settings the runner reads from its environment: the configuration file
// alone must decide, whatever the shell that runs the tests has set.
const std::vector<std::string> kSettingVariables = testing::settingsVariablesButEngine();

// The pointer leads into `m` and is good only while that message lives, so statuses() copies what
// it keeps.
wire::TaskStatus const* asStatus(const wire::RunnerToServer& m) {
  return m.has_task_status() ? &m.task_status() : nullptr;
}

}  // namespace

// The storage back-end of each mode; the mux forwards HTTP/1.1 to `port`.
struct Rig::Storage {
  devserver::StorageServer working;
  httplib::Server failing;
  std::thread failingThread;
  std::uint16_t port = 0;
  devserver::PortMux mux;

  // The mux goes first, so that it no longer forwards to back-ends that are closing. The thread is
  // joinable only in Failing mode; stop() makes its listen call return, without which join() would
  // block.
  ~Storage() {
    mux.stop();
    working.stop();
    if (failingThread.joinable()) {
      failing.stop();
      failingThread.join();
    }
  }
};

Rig::Rig(StorageMode mode, std::function<void(const wire::RunnerToServer&)> onMessage)
    : storage_(std::make_unique<Storage>()) {
  // mkdtemp() replaces the X's in place, hence a writable array and not a string literal. On
  // failure scratch_ stays empty, and the destructor then removes nothing.
  char tmpl[] = "/tmp/ombrel-reliability-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  scratch_ = tmpl;
  fs::create_directories(base());

  std::string error;
  switch (mode) {
    case StorageMode::Working:
      if (!storage_->working.start({storeDir(), "", nullptr}, error)) return;
      storage_->port = storage_->working.port();
      break;
    case StorageMode::Failing: {
      storage_->failing.Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("{\"error\":\"storage is broken\"}", "application/json");
      });
      // Binding here, before the thread exists, makes the port known for the mux and lets a
      // failure end the constructor while there is no thread to join.
      const int port = storage_->failing.bind_to_any_port("127.0.0.1");
      if (port <= 0) return;
      storage_->port = static_cast<std::uint16_t>(port);
      storage_->failingThread = std::thread([this] { storage_->failing.listen_after_bind(); });
      break;
    }
    case StorageMode::Down: storage_->port = unusedPort(); break;
  }

  control_ = devserver::ControlServer::start({.onMessage = std::move(onMessage)});
  if (!control_) return;
  // The mux comes last because it needs the ports of both servers. Its own port is given as 0, so
  // the system chooses it and url() asks the mux for the number.
  if (!storage_->mux.start("127.0.0.1", 0, static_cast<std::uint16_t>(control_->port()), storage_->port, error)) return;
  ready_ = true;
}

Rig::~Rig() {
  // The mux inside storage_ forwards to the control server, so it has to stop before that server
  // shuts down.
  storage_.reset();
  if (control_) control_->shutdown();
  // Workspaces may hold files of other user IDs or read-only modes: the test
  // process runs as root, so a plain recursive removal does it.
  if (!scratch_.empty()) {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
}

std::string Rig::url() const { return "http://127.0.0.1:" + std::to_string(storage_->mux.port()); }

std::unique_ptr<RunnerProcess> Rig::startRunner(const RunnerSettings& settings) {
  // Counted before the spawn, so that a stream of an earlier runner on this rig is not taken for
  // the new one: with one stream listed already, the wait below is for two.
  const std::size_t streamsBefore = control_->streams().size();
  auto proc = spawnRunner(settings);
  if (!proc || !control_->waitForStreams(streamsBefore + 1, 20s)) return nullptr;
  return proc;
}

std::unique_ptr<RunnerProcess> Rig::spawnRunner(const RunnerSettings& settings) {
  // Shared by all rigs of the process, so each runner gets its own pair of files, such as
  // ombrel-1.yaml and ombrel-1.log, and a second runner on the same rig does not overwrite the
  // first one's log.
  static int serial = 0;
  const std::string tag = std::to_string(++serial);
  const std::string configPath = scratch_ + "/ombrel-" + tag + ".yaml";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the runner starts to read it.
  std::ofstream(configPath) << configText(*this, settings);
  return RunnerProcess::spawn({
      .argv = {OMBREL_BINARY, "-config", configPath},
      .drop =
          [](std::string_view name) { return std::ranges::find(kSettingVariables, name) != kSettingVariables.end(); },
      .set = {{"TMPDIR", scratch_}},
      .stderrPath = scratch_ + "/ombrel-" + tag + ".log",
  });
}

bool Rig::assign(const std::string& taskID, const std::string& code, const std::string& language,
                 const std::map<std::string, std::string>& vars) {
  wire::ServerToRunner msg;
  msg.set_message_id(newUUID());
  auto* task = msg.mutable_task_assignment();
  task->set_task_id(taskID);
  task->set_command(code);
  auto addVar = [&](const std::string& name, const std::string& value) {
    auto* v = task->add_variables();
    v->set_name(name);
    v->mutable_value()->set_string_value(value);
  };
  // The language travels as an ordinary variable. Entries of `vars` are appended after it, so a
  // CODE_LANGUAGE among them would be a second entry and not a replacement.
  addVar("CODE_LANGUAGE", language);
  for (const auto& [name, value] : vars) addVar(name, value);
  return control_->send(msg);
}

// The result tells only whether the request was sent; use waitFinal() to learn that the task has
// ended.
bool Rig::stopTask(const std::string& taskID) {
  wire::ServerToRunner msg;
  msg.set_message_id(newUUID());
  msg.mutable_stop_task()->set_task_id(taskID);
  msg.mutable_stop_task()->set_reason("test");
  return control_->send(msg);
}

std::vector<wire::TaskStatus> Rig::statuses(const std::string& taskID) const {
  std::vector<wire::TaskStatus> out;
  for (const auto& m : control_->allMessages()) {
    if (const auto* s = asStatus(m); s != nullptr && s->task_id() == taskID) out.push_back(*s);
  }
  return out;
}

std::optional<wire::TaskStatus> Rig::waitFinal(const std::string& taskID, std::chrono::steady_clock::duration timeout) {
  const auto found = control_->waitForMessage(
      [&](const wire::RunnerToServer& m) {
        const auto* s = asStatus(m);
        return s != nullptr && s->task_id() == taskID && isFinal(*s);
      },
      timeout);
  if (!found) return std::nullopt;
  return found->task_status();
}

std::string Rig::output(const std::string& taskID) const {
  std::string out;
  for (const auto& m : control_->allMessages()) {
    if (!m.has_task_log() || m.task_log().task_id() != taskID) continue;
    // A chunk is kept or dropped as a whole, by how it begins. A test program whose chunk starts
    // with "Running " would therefore be missing from the result.
    if (!isNotice(m.task_log().data())) out += m.task_log().data();
  }
  return out;
}

// Each chunk is searched by itself, so `text` must arrive within one task_log message; keep it
// short and print it in one write.
bool waitForOutput(Rig& rig, const std::string& taskID, const std::string& text) {
  return rig.control()
      .waitForMessage(
          [&](const wire::RunnerToServer& m) {
            return m.has_task_log() && m.task_log().task_id() == taskID &&
                   m.task_log().data().find(text) != std::string::npos;
          },
          30s)
      .has_value();
}

bool isNotice(const std::string& chunk) {
  static const std::string_view kNotices[] = {"Preparing code job: ", "Installing dependencies...", "Running ",
                                              "Uploading ", "Artifact uploaded: "};
  for (const auto prefix : kNotices) {
    if (chunk.starts_with(prefix)) return true;
  }
  return false;
}

std::string newTaskID() { return newUUID(); }

bool isFinal(const wire::TaskStatus& s) {
  return s.status() == wire::JOB_STATUS_COMPLETED || s.status() == wire::JOB_STATUS_FAILED ||
         s.status() == wire::JOB_STATUS_STOPPED;
}

std::vector<std::string> entriesNamed(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep a missing or vanishing directory from throwing: the loop ends, and
  // the names found so far, perhaps none, are returned.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> workspacesIn(const std::string& dir) { return entriesNamed(dir, "ombrel-workspace-"); }

std::vector<std::string> containersOfTasks(const std::vector<std::string>& taskIDs) {
  auto cli = testing::engineClient();
  if (!cli) return {};
  std::vector<std::string> out;
  for (const auto& name : testing::containersNamed(*cli, testing::kContainerPrefix)) {
    for (const auto& id : taskIDs) {
      // Matching relies on the container's name containing the task ID. An empty ID would match
      // every container listed, and an ID given twice lists its container twice.
      if (name.find(id) != std::string::npos) out.push_back(name);
    }
  }
  return out;
}

}  // namespace ombrel::reliability
