// ombrel-devserver: a reference control server and storage service for local
// runs. It serves the runner stream and the artifact upload endpoint on one
// address, hands out the tasks named on its command line, prints their output as
// it streams, and exits 0 only when every task completed.
#include <google/protobuf/util/json_util.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base/mutex.h"
#include "common/base/uuid.h"
#include "devserver/control_server.h"
#include "devserver/port_mux.h"
#include "devserver/storage_server.h"

namespace {

using ombrel::CondVar;
using ombrel::Mutex;
using ombrel::MutexLock;
using ombrel::devserver::ControlServer;
using ombrel::devserver::PortMux;
using ombrel::devserver::StorageServer;
namespace wire = ::solvarin::runner::v1;

constexpr const char* kUsage = R"(Usage: ombrel-devserver [flags] -task CODE [-task CODE ...]

Serves the runner stream and the artifact storage endpoint on one address,
assigns the tasks given below to the first runner that connects with workers
(ombrel -check offers none and gets no task), prints their output as it
arrives, and exits 0 only when every task completed.

Flags (one or two dashes; -flag value or -flag=value):
  -listen HOST:PORT   address to serve on (default 127.0.0.1:0, a free port)
  -store DIR          folder for uploaded artifact archives (default ./ombrel-artifacts)
  -token TOKEN        accept only runners and uploads that present this token
  -url-file PATH      write the server URL to PATH once listening (for scripts)
  -tls-cert FILE      serve TLS with this certificate chain (PEM); needs -tls-key.
                      The runner must trust its CA (system store or SSL_CERT_FILE)
  -tls-key FILE       the certificate's private key (PEM)
  -wait SECONDS       give up when the tasks have not all ended by then (default 600)
Tasks, in order; -language and -var apply to every task that follows them:
  -language LANG      sets CODE_LANGUAGE
  -var NAME=VALUE     sets a task variable; VALUE is read as JSON when it parses
                      (1e6, true, [1,2], {"a":1}, null), otherwise as text
  -clear-vars         forgets the -language and -var given so far
  -task CODE          a task whose source code is CODE
  -task-file PATH     a task whose source code is read from PATH
  -h, -help           prints this text
)";

// One task from the command line. The ID is a fresh UUID that ties the runner's logs and statuses
// back to this entry; number counts from 1 in command-line order and appears in the printed lines.
// vars is a snapshot taken when the task flag was read.
struct Task {
  std::string id;
  int number = 0;
  std::string code;
  std::vector<std::pair<std::string, google::protobuf::Value>> vars;
};

struct Args {
  std::string listen = "127.0.0.1:0";
  std::string store = "ombrel-artifacts";
  std::string token;
  std::string urlFile;
  std::string tlsCert, tlsKey;
  int waitSeconds = 600;
  std::vector<Task> tasks;
};

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "ombrel-devserver: %s\nRun 'ombrel-devserver -h' for the flags.\n", message.c_str());
  std::exit(2);
}

// JSON is tried first, and the whole text becomes a string when that fails: 1e6 gives the number
// 1000000, hello gives the string hello. To send digits as text, the value must carry its own JSON
// quotes.
google::protobuf::Value parseValue(const std::string& text) {
  google::protobuf::Value v;
  if (!google::protobuf::util::JsonStringToMessage(text, &v).ok()) v.set_string_value(text);
  return v;
}

// Reads in binary so that the code is passed on byte for byte. An unreadable path ends the process
// with status 2; an empty file yields an empty string, which parseArgs refuses.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usageError("cannot read task file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Works through the arguments once, left to right, with vars as the running set that each task
// copies. The checks after the loop exit instead of returning, so the caller gets at least one
// task and either both TLS files or neither.
Args parseArgs(int argc, char** argv) {
  Args a;
  std::vector<std::pair<std::string, google::protobuf::Value>> vars;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') usageError("unexpected argument " + arg);
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first equals sign splits here: -var=A=b=c gives the name var and the value A=b=c,
    // which the var branch then splits into A and b=c.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (name == "clear-vars") {
      vars.clear();
      continue;
    }
    // The next argument is taken as it stands, even when it begins with a dash, so -task -1 is a
    // task whose code is -1.
    if (!value) {
      if (i + 1 >= argc) usageError("flag -" + name + " needs a value");
      value = argv[++i];
    }
    if (name == "listen") {
      a.listen = *value;
    } else if (name == "store") {
      a.store = *value;
    } else if (name == "token") {
      a.token = *value;
    } else if (name == "tls-cert") {
      a.tlsCert = *value;
    } else if (name == "tls-key") {
      a.tlsKey = *value;
    } else if (name == "url-file") {
      a.urlFile = *value;
    } else if (name == "wait") {
      try {
        a.waitSeconds = std::stoi(*value);
      } catch (...) {
        usageError("-wait needs a number of seconds, not " + *value);
      }
    } else if (name == "language") {
      google::protobuf::Value v;
      v.set_string_value(*value);
      vars.emplace_back("CODE_LANGUAGE", v);
    } else if (name == "var") {
      auto eq = value->find('=');
      if (eq == std::string::npos || eq == 0) usageError("-var needs NAME=VALUE, not " + *value);
      // Repeated names are appended, not replaced: after -var A=1 -var A=2 a task carries both
      // entries in that order.
      vars.emplace_back(value->substr(0, eq), parseValue(value->substr(eq + 1)));
    } else if (name == "task" || name == "task-file") {
      Task t;
      t.code = name == "task" ? *value : readFile(*value);
      if (t.code.empty()) usageError("a task needs non-empty code");
      t.id = ombrel::newUUID();
      t.number = static_cast<int>(a.tasks.size()) + 1;
      t.vars = vars;
      a.tasks.push_back(std::move(t));
    } else {
      usageError("unknown flag -" + name);
    }
  }
  if (a.tlsCert.empty() != a.tlsKey.empty()) usageError("-tls-cert and -tls-key go together");
  if (a.tasks.empty()) usageError("no task given (use -task CODE or -task-file PATH)");
  return a;
}

// Hands out tasks as the runner has room and prints what comes back.
class Session {
 public:
  // byID_ points into tasks_, so tasks_ must not be resized or reassigned after this.
  explicit Session(std::vector<Task> tasks) : tasks_(std::move(tasks)) {
    for (auto& t : tasks_) byID_[t.id] = &t;
  }

  // Must run before a hello arrives, because dispatch uses server_ without a null check once
  // connected_ is set.
  void attach(ControlServer* server) { server_ = server; }

  // Keeps the upload so that handleStatus can print its path and size when the task's final status
  // names the same artifact ID.
  void onUpload(const StorageServer::Upload& up) {
    MutexLock lock(mu_);
    artifacts_[up.artifactID] = up;
  }

  // Runs on a gRPC thread. It updates the state under mu_, wakes waitAll, and then calls dispatch,
  // since a hello opens slots and a final status frees one.
  void onMessage(const wire::RunnerToServer& m) {
    MutexLock lock(mu_);
    if (m.has_hello()) {
      // A hello on a later stream replaces slots_ but leaves inFlight_ alone, so tasks handed out
      // before a reconnect still take up room.
      const auto& h = m.hello();
      // A greeting that offers no workers (ombrel -check) gets no task.
      slots_ = std::max(0, h.concurrency());
      say(fmt::format("runner connected: type={} version={} name={} host={} concurrency={}", h.runner_type(),
                      h.version(), h.name(), h.hostname(), h.concurrency()));
      connected_ = true;
    } else if (m.has_task_log()) {
      const auto& l = m.task_log();
      // Output for a task ID that is not in this session is dropped.
      if (auto* t = find(l.task_id())) printChunk(*t, l.stream() == wire::TASK_STREAM_STDERR, l.data());
    } else if (m.has_task_status()) {
      handleStatus(m.task_status());
    }
    cv_.notifyAll();
    // dispatch locks mu_ itself, so the lock has to be released first.
    lock.unlock();
    dispatch();
  }

  // Sends tasks while the runner has free slots; call after every change.
  void dispatch() {
    // Messages are built under mu_ but sent after it is released, so that sending does not hold up
    // the other callbacks.
    std::vector<wire::ServerToRunner> toSend;
    {
      MutexLock lock(mu_);
      // With three tasks and a concurrency of 2, the first pass assigns tasks 1 and 2 and stops at
      // inFlight_ 2. The first final status lowers it to 1, and the dispatch that follows assigns
      // task 3. A concurrency of 0 never enters the loop.
      while (connected_ && next_ < tasks_.size() && inFlight_ < slots_) {
        const Task& t = tasks_[next_++];
        wire::ServerToRunner msg;
        msg.set_message_id(ombrel::newUUID());
        auto* a = msg.mutable_task_assignment();
        a->set_task_id(t.id);
        a->set_command(t.code);
        for (const auto& [name, value] : t.vars) {
          auto* v = a->add_variables();
          v->set_name(name);
          *v->mutable_value() = value;
        }
        // The task is counted before it is sent. next_ and inFlight_ have then both moved on when
        // the lock is released, so a dispatch on another thread neither picks the same task nor
        // overfills the slots.
        ++inFlight_;
        say(fmt::format("task {} assigned: id={}", t.number, t.id));
        toSend.push_back(std::move(msg));
      }
    }
    for (auto& msg : toSend)
      if (!server_->send(msg)) {
        MutexLock lock(mu_);
        // The stream went away before the assignment left: offer it again on the next stream.
        --next_;
        --inFlight_;
        connected_ = false;
      }
  }

  // Clearing connected_ holds back further assignments until the next hello. inFlight_ stays as it
  // is, because tasks already assigned are not handed out again here and their final statuses may
  // still come on a later stream.
  void onDisconnect() {
    MutexLock lock(mu_);
    if (connected_ && ended_ < tasks_.size()) say("runner disconnected; waiting for it to come back");
    connected_ = false;
  }

  // True when every task ended before the deadline.
  bool waitAll(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mu_);
    // Failed and stopped tasks count as ended too; summary tells them apart. The predicate is
    // checked again after each message, as onMessage notifies every time.
    return cv_.waitUntil(lock, deadline, [&]() REQUIRES(mu_) { return ended_ == tasks_.size(); });
  }

  // Returns the process exit code. Tasks without a final status are missing from final_ and so
  // count as not completed, which makes this usable after a timeout as well.
  int summary() {
    MutexLock lock(mu_);
    std::size_t completed = 0;
    for (const auto& [id, status] : final_)
      if (status == wire::JOB_STATUS_COMPLETED) ++completed;
    say(fmt::format("{} of {} task(s) completed", completed, tasks_.size()));
    return completed == tasks_.size() ? 0 : 1;
  }

 private:
  Task* find(const std::string& id) {
    auto it = byID_.find(id);
    return it == byID_.end() ? nullptr : it->second;
  }

  // Chunks carry no line structure: a program's print often arrives as the text
  // and then its newline. Each chunk is shown on lines of its own, and a newline
  // that only ends the previous chunk's line is not shown again.
  void printChunk(const Task& t, bool isErr, std::string chunk) REQUIRES(mu_) {
    // stdout and stderr of a task are tracked apart, since their chunks can interleave. The first
    // lookup creates the entry as false, meaning no line is open.
    bool& open = openLine_[{t.number, isErr}];
    if (open && chunk.starts_with('\n')) chunk.erase(0, 1);
    if (chunk.empty()) return;
    // Remembers whether the chunk stopped in mid-line before a newline is added for display; after
    // the push_back the two cases would look the same.
    open = chunk.back() != '\n';
    if (open) chunk.push_back('\n');
    const std::string prefix = fmt::format("[task {} {}] ", t.number, isErr ? "stderr" : "stdout");
    std::string out;
    // Every line gets its own prefix: the chunk "a\nb" has become "a\nb\n" by now and prints as
    // two prefixed lines. The chunk always ends in a newline here, so find cannot fail inside the
    // loop.
    for (std::size_t start = 0; start < chunk.size();) {
      auto nl = chunk.find('\n', start);
      out += prefix + chunk.substr(start, nl - start + 1);
      start = nl + 1;
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }

  static void say(const std::string& line) {
    std::printf("ombrel-devserver: %s\n", line.c_str());
    std::fflush(stdout);
  }

  // RUN is a progress report and changes no counters. Any other status ends the task: it is stored
  // in final_, raises ended_ and frees a slot.
  void handleStatus(const wire::TaskStatus& s) REQUIRES(mu_) {
    Task* t = find(s.task_id());
    if (!t) return;
    std::string name = wire::JobStatus_Name(s.status());
    if (s.status() == wire::JOB_STATUS_RUN) {
      if (!s.artifact_id().empty()) say(fmt::format("task {} reported artifact {}", t->number, s.artifact_id()));
      return;
    }
    // The first final status wins. Counting a repeated one would lower inFlight_ twice for one
    // task and let ended_ pass the number of tasks, so that waitAll's equality test could be
    // missed.
    if (final_.count(s.task_id())) return;
    final_[s.task_id()] = s.status();
    ++ended_;
    --inFlight_;
    static const std::map<wire::JobStatus, std::string> kWords = {{wire::JOB_STATUS_COMPLETED, "completed"},
                                                                  {wire::JOB_STATUS_FAILED, "failed"},
                                                                  {wire::JOB_STATUS_STOPPED, "stopped"}};
    // A status without an entry in kWords is printed under its protobuf enum name.
    auto word = kWords.count(s.status()) ? kWords.at(s.status()) : name;
    say(fmt::format("task {} {}", t->number, word));
    if (!s.error().empty()) say(fmt::format("task {} error: {}", t->number, s.error()));
    if (!s.output().empty()) say(fmt::format("task {} output: {}", t->number, s.output()));
    if (!s.artifact_id().empty()) {
      // The lookup succeeds only for uploads that reached this process's storage server; for other
      // IDs just the ID is printed.
      auto it = artifacts_.find(s.artifact_id());
      if (it != artifacts_.end()) {
        say(fmt::format("task {} artifact: {} ({} bytes)", t->number, it->second.path, it->second.size));
      } else {
        say(fmt::format("task {} artifact id {} (not stored here)", t->number, s.artifact_id()));
      }
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::vector<Task> tasks_;
  std::map<std::string, Task*> byID_;
  std::map<std::string, StorageServer::Upload> artifacts_ GUARDED_BY(mu_);
  std::map<std::string, wire::JobStatus> final_ GUARDED_BY(mu_);
  std::map<std::pair<int, bool>, bool> openLine_ GUARDED_BY(mu_);  // (task, stderr) -> mid-line
  // Index of the next task to assign; the tasks before it have been handed out.
  std::size_t next_ GUARDED_BY(mu_) = 0;
  std::size_t ended_ GUARDED_BY(mu_) = 0;
  int inFlight_ GUARDED_BY(mu_) = 0;
  // The starting value is not used for assignments, because connected_ stays false until a hello
  // sets both.
  int slots_ GUARDED_BY(mu_) = 1;
  bool connected_ GUARDED_BY(mu_) = false;
  ControlServer* server_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed connection would otherwise kill the process. writeAll passes MSG_NOSIGNAL,
  // but SSL_write on a socket has no such flag.
  signal(SIGPIPE, SIG_IGN);
  Args args = parseArgs(argc, argv);
  auto colon = args.listen.rfind(':');
  if (colon == std::string::npos) usageError("-listen needs HOST:PORT, not " + args.listen);
  std::string host = args.listen.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(args.listen.substr(colon + 1));
  } catch (...) {
    usageError("-listen needs a numeric port, not " + args.listen);
  }
  if (port < 0 || port > 65535) usageError("port out of range in " + args.listen);
  // Both servers compare the complete header value, so the scheme word and the space are part of
  // what must match.
  const std::string authorization = args.token.empty() ? "" : "Service " + args.token;

  // Declared before the servers, whose callbacks hold references to it: locals are destroyed in
  // reverse order, so the session outlives them on every return path.
  Session session(args.tasks);
  StorageServer storage;
  std::string error;
  if (!storage.start({args.store, authorization, [&](const StorageServer::Upload& up) { session.onUpload(up); }},
                     error)) {
    std::fprintf(stderr, "ombrel-devserver: storage: %s\n", error.c_str());
    return 1;
  }

  ControlServer::Options opts;
  opts.requiredAuthorization = authorization;
  opts.onMessage = [&](const wire::RunnerToServer& m) { session.onMessage(m); };
  opts.onStreamEnd = [&] { session.onDisconnect(); };
  // So that what a broken stream was carrying comes again, once.
  opts.acknowledge = true;
  auto control = ControlServer::start(opts);
  if (!control) {
    std::fprintf(stderr, "ombrel-devserver: cannot start the runner stream server\n");
    return 1;
  }
  session.attach(control.get());

  PortMux mux;
  if (!args.tlsCert.empty() && !mux.useTls(args.tlsCert, args.tlsKey, error)) {
    std::fprintf(stderr, "ombrel-devserver: %s\n", error.c_str());
    return 1;
  }
  // Started after both back-ends because it needs their port numbers, and after attach because
  // runners given the printed URL arrive through it.
  if (!mux.start(host, static_cast<std::uint16_t>(port), static_cast<std::uint16_t>(control->port()), storage.port(),
                 error)) {
    std::fprintf(stderr, "ombrel-devserver: %s\n", error.c_str());
    return 1;
  }
  // With TLS the runner checks the certificate's name against the URL's host.
  std::string url = args.tlsCert.empty()
                        ? fmt::format("http://{}:{}", host, mux.port())
                        : fmt::format("https://{}:{}", host == "127.0.0.1" ? "localhost" : host, mux.port());
  std::printf("ombrel-devserver: serving the runner stream and artifact storage on %s (archives in %s)\n", url.c_str(),
              args.store.c_str());
  std::printf("ombrel-devserver: start a runner with: ombrel -url %s%s\n", url.c_str(),
              args.token.empty() ? "" : " -token <token>");
  std::fflush(stdout);
  // Written only once the multiplexer listens, so a script that reads the URL can connect straight
  // away.
  if (!args.urlFile.empty()) {
    std::ofstream(args.urlFile) << url << "\n";
  }

  bool done = session.waitAll(std::chrono::steady_clock::now() + std::chrono::seconds(args.waitSeconds));
  if (!done) std::printf("ombrel-devserver: gave up waiting after %d s\n", args.waitSeconds);
  // The comma expression prints the summary after a timeout too, but discards its result so that
  // the exit code is 1.
  int rc = done ? session.summary() : (session.summary(), 1);
  // The front goes first: this cuts the relayed connections and joins their threads before the
  // servers behind them stop.
  mux.stop();
  control->shutdown();
  storage.stop();
  return rc;
}
