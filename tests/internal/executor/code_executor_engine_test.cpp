// The executor against the real engine, with the local test images and an
// in-process storage service for uploads.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base/uuid.h"
#include "internal/executor/code_executor.h"
#include "internal/executor/removals.h"
#include "internal/executor/stage.h"
#include "internal/executor/warm_pool.h"
#include "internal/executor/warm_sandbox.h"
#include "internal/executor/workspace.h"
#include "support/engine_fixture.h"
#include "support/engine_proxy.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace ombrel;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using ombrel::testing::kBusyboxImage;
using ombrel::testing::kPythonImage;

constexpr std::int64_t kSparseBytes = 1ll << 30;

Value text(std::string s) { return Value{std::move(s)}; }

// Everything the callback saw, in order.
struct Recorder {
  struct Call {
    std::string chunk;
    OutputStream stream;
    std::string artifactID;
  };
  mutable std::mutex mu;
  std::vector<Call> calls;  // guarded by mu
  std::function<void()> onCall;  // set before the task starts

  LogCallback callback() {
    return [this](const std::string& chunk, OutputStream stream, const std::string& artifactID) {
      {
        std::lock_guard lock(mu);
        calls.push_back({chunk, stream, artifactID});
      }
      if (onCall) onCall();
    };
  }
  // The executor's own messages: those that are none of the program's output.
  std::vector<std::string> progress() const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      for (const char* prefix : {"Preparing code job:", "Installing dependencies", "Running ", "Uploading ",
                                 "Artifact uploaded:", "Pulling image:"}) {
        if (c.stream == OutputStream::StdoutNotice && c.chunk.starts_with(prefix)) out.push_back(c.chunk);
      }
    }
    return out;
  }
  // The container's output: every call but the executor's own messages, in order.
  std::string output() const {
    const auto own = progress();
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& c : calls) {
      if (isStderr(c.stream) || std::find(own.begin(), own.end(), c.chunk) == own.end()) out += c.chunk;
    }
    return out;
  }
  Call last() const {
    std::lock_guard lock(mu);
    return calls.empty() ? Call{} : calls.back();
  }
  std::string stream(bool stderrSide) const {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& c : calls)
      if (isStderr(c.stream) == stderrSide) out += c.chunk;
    return out;
  }
  // What the program itself wrote there, without the runner's notices.
  std::string programStream(OutputStream stream) const {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& c : calls)
      if (c.stream == stream) out += c.chunk;
    return out;
  }
};

class EngineExecutorTest : public ombrel::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = ombrel::testing::TestHttpServer::start();
    server_->setReply({201, R"({"id":"ignored","artifact_id":"art-1"})"});

    cfg_.URL = server_->baseURL();
    cfg_.ArtifactTmp = (dir_ / "base").string();
    ccfg_.PullPolicy = "never";
    ccfg_.Network = "none";
    ccfg_.InstallNetwork = "bridge";
    ccfg_.Memory = "128m";
    ccfg_.CPUs = 1;
    ccfg_.PidsLimit = 64;
    ccfg_.Images = {{"bash", kBusyboxImage}, {"python", kPythonImage}};
  }

  void TearDown() override {
    if (!cli_) return;
    auto ofOurTasks = [&] {
      std::vector<std::string> left;
      for (const auto& n : ombrel::testing::containersNamed(*cli_, ombrel::testing::kContainerPrefix))
        for (const auto& id : ids_)
          if (n.find(id) != std::string::npos) left.push_back(n);
      return left;
    };
    // Removed after the status: an executor still alive may be at it.
    EXPECT_TRUE(ombrel::testing::eventually([&] { return ofOurTasks().empty(); }))
        << "container left behind: " << ::testing::PrintToString(ofOurTasks());
  }

  std::unique_ptr<CodeExecutor> executor() {
    auto ex = CodeExecutor::newCodeExecutorWithClient(cfg_, ccfg_, cli_);
    EXPECT_TRUE(ex.has_value()) << ex.error().message();
    return ex ? std::move(*ex) : nullptr;
  }

  CommandRequest request(std::string code, std::vector<TaskVariable> vars) {
    ids_.push_back(newUUID());
    return {ids_.back(), std::move(code), std::move(vars)};
  }

  // The removal follows the task's status: waited for, within a bound.
  void expectNoWorkspaceLeft() {
    EXPECT_TRUE(fs::is_directory(cfg_.ArtifactTmp));
    EXPECT_TRUE(ombrel::testing::eventually([&] { return fs::is_empty(cfg_.ArtifactTmp); })) << "workspace left behind";
  }

  std::unique_ptr<ombrel::testing::TestHttpServer> server_;
  ombrel::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  Config cfg_;
  CodeConfig ccfg_;
  std::vector<std::string> ids_;
};

}  // namespace

TEST_F(EngineExecutorTest, SuccessStreamsOutputAndUploadsRegularFilesOnly) {
  std::ofstream(dir_ / "host-secret") << "not for upload";
  // A user of its own leaves files the runner neither owns nor may read.
  ccfg_.User = "1234:1234";
  auto ex = executor();
  const char* code =
      "echo \"hello $GREETING $FORCE_COLOR $ARTIFACT_DIR\"\n"
      "echo oops >&2\n"
      "echo report > \"$ARTIFACT_DIR/report.txt\"\n"
      "mkdir -p \"$ARTIFACT_DIR/nested/deep\" \"$ARTIFACT_DIR/empty\"\n"
      "echo deep > \"$ARTIFACT_DIR/nested/deep/data.csv\"\n"
      "ln -s \"$SECRET\" \"$ARTIFACT_DIR/leak\"\n"
      "mkdir locked && echo x > locked/f && chmod 000 locked/f locked\n";
  Recorder rec;
  CommandStatus st = ex->Execute(Context::background(),
                                 request(code, {{"CODE_LANGUAGE", text("sh")},
                                                {"GREETING", text("world")},
                                                {"SECRET", text((dir_ / "host-secret").string())}}),
                                 rec.callback());

  EXPECT_EQ(st.Status, "completed") << st.Error;
  EXPECT_EQ(st.JobID, ids_.back());
  EXPECT_EQ(st.ArtifactID, "art-1");
  EXPECT_EQ(st.Output, "");
  EXPECT_THAT(rec.progress(), ElementsAre("Preparing code job: language=bash image=ombrel-test/busybox:1",
                                          "Running bash code (network=none)...", "Uploading 2 artifact file(s)...",
                                          "Artifact uploaded: art-1"));
  EXPECT_EQ(rec.last().artifactID, "art-1");
  EXPECT_THAT(rec.stream(false), HasSubstr("hello world 1 /workspace/artifacts\n"));
  // Exactly-once delivery is the stage runner's to test; here: each stream keeps its flag.
  EXPECT_THAT(rec.stream(true), HasSubstr("oops\n"));
  EXPECT_THAT(rec.stream(true), Not(HasSubstr("hello")));
  EXPECT_THAT(rec.stream(false), Not(HasSubstr("oops")));

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Entry names stand in the archive's headers uncompressed.
  EXPECT_THAT(requests[0].body, HasSubstr("report.txt"));
  EXPECT_THAT(requests[0].body, HasSubstr("nested/deep/data.csv"));
  EXPECT_THAT(requests[0].body, Not(HasSubstr("leak")));
  expectNoWorkspaceLeft();
  std::ifstream secret(dir_ / "host-secret");
  std::string kept;
  std::getline(secret, kept);
  EXPECT_EQ(kept, "not for upload");
}

TEST_F(EngineExecutorTest, NonZeroExitFailsAndUploadsNothing) {
  auto ex = executor();
  Recorder rec;
  CommandStatus st = ex->Execute(
      Context::background(),
      request("echo partial > \"$ARTIFACT_DIR/a.txt\"; exit 3", {{"CODE_LANGUAGE", text("bash")}}), rec.callback());
  EXPECT_EQ(st.Status, "failed");
  EXPECT_EQ(st.Error, "Code failed with exit code 3");
  EXPECT_EQ(st.ArtifactID, "");
  EXPECT_THAT(rec.progress(), ElementsAre("Preparing code job: language=bash image=ombrel-test/busybox:1",
                                          "Running bash code (network=none)..."));
  EXPECT_THAT(server_->requests(), IsEmpty());
  expectNoWorkspaceLeft();
}

TEST_F(EngineExecutorTest, InlineDependenciesRunInOneStageOnTheInstallNetwork) {
  // Allowed, so that the task's choice is made and then overridden by the install's needs.
  ccfg_.allowedNetworks = "host";
  auto ex = executor();
  Recorder rec;
  // The test image has no apk, so the composed command stops at the install.
  CommandStatus st = ex->Execute(
      Context::background(),
      request("echo never",
              {{"CODE_LANGUAGE", text("bash")}, {"CODE_DEPS", text("curl")}, {"CODE_NETWORK", text("host")}}),
      rec.callback());
  EXPECT_EQ(st.Error, "Code failed with exit code 127");
  EXPECT_THAT(rec.progress(), ElementsAre("Preparing code job: language=bash image=ombrel-test/busybox:1",
                                          "Running bash code (network=bridge)..."));
  EXPECT_THAT(rec.stream(true), HasSubstr("apk"));
  EXPECT_THAT(rec.stream(false), Not(HasSubstr("never")));
  expectNoWorkspaceLeft();
}

TEST_F(EngineExecutorTest, FailedInstallStageSkipsTheRunStage) {
  auto ex = executor();
  Recorder rec;
  // The python test image has no pip.
  CommandStatus st = ex->Execute(
      Context::background(),
      request("print('never')", {{"CODE_LANGUAGE", text("python")}, {"CODE_DEPS_FILE", text("requests\n")}}),
      rec.callback());
  EXPECT_EQ(st.Status, "failed");
  EXPECT_EQ(st.Error, "Dependency install failed with exit code 127");
  EXPECT_THAT(rec.progress(), ElementsAre("Preparing code job: language=python image=ombrel-test/python:1",
                                          "Installing dependencies..."));
  EXPECT_THAT(rec.stream(false), Not(HasSubstr("never")));
  expectNoWorkspaceLeft();
}

TEST_F(EngineExecutorTest, PythonRunsWithItsEnvironmentAndUploadDisabled) {
  auto ex = executor();
  Recorder rec;
  const char* code =
      "import os\n"
      "print(os.environ['PYTHONPATH'], os.environ['N'], os.environ['CODE_UPLOAD_ARTIFACTS'])\n"
      "open(os.path.join(os.environ['ARTIFACT_DIR'], 'x.txt'), 'w').write('x')\n";
  CommandStatus st = ex->Execute(
      Context::background(),
      request(code,
              {{"CODE_LANGUAGE", text("python3")}, {"N", Value{1000000.0}}, {"CODE_UPLOAD_ARTIFACTS", text("no")}}),
      rec.callback());
  EXPECT_EQ(st.Status, "completed") << st.Error;
  EXPECT_EQ(st.ArtifactID, "");
  EXPECT_THAT(rec.stream(false), HasSubstr("/workspace/.deps/python 1e+06 no\n"));
  EXPECT_THAT(server_->requests(), IsEmpty());
  expectNoWorkspaceLeft();
}

TEST_F(EngineExecutorTest, StopDuringTheRunEndsTheTaskAndCleansUp) {
  auto ex = executor();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Recorder rec;
  rec.onCall = [&rec, cancel = cancel] {
    if (rec.stream(false).find("started") != std::string::npos) cancel();
  };
  CommandStatus st = ex->Execute(
      ctx, request("trap 'exit 143' TERM; echo started; sleep 60 & wait", {{"CODE_LANGUAGE", text("bash")}}),
      rec.callback());
  EXPECT_EQ(st.Status, "failed");
  EXPECT_EQ(st.Error, "context canceled");
  expectNoWorkspaceLeft();
}

TEST_F(EngineExecutorTest, ConcurrentTasksKeepTheirOwnOutput) {
  auto ex = executor();
  constexpr int kTasks = 3;
  std::vector<CommandRequest> reqs;
  for (int i = 0; i < kTasks; ++i)
    reqs.push_back(request("echo \"task $K\"", {{"CODE_LANGUAGE", text("bash")}, {"K", Value{double(i)}}}));
  std::vector<Recorder> recs(kTasks);
  std::vector<CommandStatus> results(kTasks);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kTasks; ++i)
      workers.emplace_back([&, i] { results[i] = ex->Execute(Context::background(), reqs[i], recs[i].callback()); });
  }
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(results[i].Status, "completed") << results[i].Error;
    EXPECT_EQ(results[i].JobID, reqs[i].CommandID);
    EXPECT_THAT(recs[i].stream(false), HasSubstr("task " + std::to_string(i) + "\n"));
  }
  expectNoWorkspaceLeft();
}

TEST_F(EngineExecutorTest, FailedUploadFailsTheTaskAndLeavesNothingOnDisk) {
  const int closedPort = ombrel::testing::TestHttpServer::start()->port();  // nothing listens there any more
  struct Case {
    std::string name;
    std::function<void()> breakStorage;
    std::string wantPrefix;
  } cases[] = {
      {"storage answers 500",
       [&] {
         server_->setReply({500, "no room", "text/plain"});
       },
       "Artifact upload failed: artifact upload failed: status=500 body=no room"},
      {"storage down", [&] { cfg_.URL = "http://127.0.0.1:" + std::to_string(closedPort); },
       "Artifact upload failed: Post \"http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakStorage();
    auto ex = executor();
    Recorder rec;
    const char* code = "mkdir \"$ARTIFACT_DIR/d\" && echo data > \"$ARTIFACT_DIR/d/out.txt\"";
    CommandStatus st =
        ex->Execute(Context::background(), request(code, {{"CODE_LANGUAGE", text("bash")}}), rec.callback());
    EXPECT_EQ(st.Status, "failed");
    EXPECT_THAT(st.Error, ::testing::StartsWith(c.wantPrefix));
    EXPECT_EQ(st.ArtifactID, "");
    EXPECT_THAT(rec.progress(), ElementsAre("Preparing code job: language=bash image=ombrel-test/busybox:1",
                                            "Running bash code (network=none)...", "Uploading 1 artifact file(s)..."));
    // Neither the workspace nor the upload's folder and archive stay behind.
    expectNoWorkspaceLeft();
  }
}

// What the task does to its own artifacts directory decides only what is uploaded.
TEST_F(EngineExecutorTest, ArtifactsDirRemovedOrReplacedUploadsNothing) {
  auto ex = executor();
  for (const char* code : {"rm -rf \"$ARTIFACT_DIR\"",
                           "echo x > \"$ARTIFACT_DIR/a\" && rm -rf \"$ARTIFACT_DIR\" && echo file > \"$ARTIFACT_DIR\"",
                           "rmdir \"$ARTIFACT_DIR\" && ln -s /etc \"$ARTIFACT_DIR\""}) {
    SCOPED_TRACE(code);
    Recorder rec;
    CommandStatus st =
        ex->Execute(Context::background(), request(code, {{"CODE_LANGUAGE", text("bash")}}), rec.callback());
    EXPECT_EQ(st.Status, "completed") << st.Error;
    EXPECT_EQ(st.ArtifactID, "");
    EXPECT_THAT(rec.progress(), ElementsAre("Preparing code job: language=bash image=ombrel-test/busybox:1",
                                            "Running bash code (network=none)..."));
    expectNoWorkspaceLeft();
  }
  EXPECT_THAT(server_->requests(), IsEmpty());
}

namespace {

// Bytes of disk that the files below `dir` take (their blocks, not their sizes).
std::uintmax_t diskUse(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) bytes += static_cast<std::uintmax_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// "name:size" of each entry, read back by Python's zipfile after it checked every CRC.
std::string zipEntrySizes(const std::string& archive) {
  const std::string cmd =
      "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
      "print(\" \".join(\"%s:%d\" % (i.filename, i.file_size) for i in z.infolist()))' " +
      archive;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p.get()) != nullptr) out += buf;
  return out;
}

}  // namespace

// A sparse file counts its apparent size against artifact_limit, and costs no
// disk on its way to the storage: it is zipped where it lies, holes and all.
TEST_F(EngineExecutorTest, SparseArtifactsCostNoDiskAndCountInFullAgainstTheLimit) {
  const char* code =
      "import os\n"
      "d = os.environ['ARTIFACT_DIR']\n"
      "open(d + '/sparse.bin', 'wb').truncate(kSize)\n"
      "open(d + '/note.txt', 'w').write('hi')\n";
  const std::string sized = std::string("kSize = ") + std::to_string(kSparseBytes) + "\n" + code;

  ccfg_.artifactLimit = "64m";
  {
    auto ex = executor();
    Recorder rec;
    CommandStatus st =
        ex->Execute(Context::background(), request(sized, {{"CODE_LANGUAGE", text("python")}}), rec.callback());
    EXPECT_EQ(st.Status, "failed");
    EXPECT_EQ(st.Error, fmt::format("Artifact upload failed: the artifacts take {} bytes, more than the "
                                    "artifact_limit of 67108864 bytes",
                                    kSparseBytes + 2));
    EXPECT_EQ(st.ArtifactID, "");
    EXPECT_THAT(rec.progress(), ElementsAre("Preparing code job: language=python image=ombrel-test/python:1",
                                            "Running python code (network=none)..."));
    EXPECT_THAT(server_->requests(), IsEmpty());
    expectNoWorkspaceLeft();
  }

  ccfg_.artifactLimit.clear();
  // Written on the server's thread; the reply orders it before the read, through
  // a socket that ThreadSanitizer cannot see.
  std::atomic<std::int64_t> usedWhileUploading{-1};
  server_->holdReplies([&] {
    usedWhileUploading = static_cast<std::int64_t>(diskUse(cfg_.ArtifactTmp));
    server_->release();
  });
  auto ex = executor();
  Recorder rec;
  CommandStatus st =
      ex->Execute(Context::background(), request(sized, {{"CODE_LANGUAGE", text("python")}}), rec.callback());
  EXPECT_EQ(st.Status, "completed") << st.Error;
  EXPECT_EQ(st.ArtifactID, "art-1");
  ASSERT_GE(usedWhileUploading.load(), 0) << "the upload was never held";
  // The archive of the holes is about a thousandth of their size; a copy would take it all.
  EXPECT_LT(usedWhileUploading.load(), 16 << 20) << "bytes of disk under the base while the archive was uploaded";
  ASSERT_EQ(server_->requests().size(), 1u);
  const std::string body = server_->requests()[0].body;
  const std::string marker = "Content-Type: application/octet-stream\r\n\r\n";
  const std::size_t from = body.find(marker) + marker.size();
  const std::string archive = (dir_ / "got.zip").string();
  std::ofstream(archive, std::ios::binary) << body.substr(from, body.rfind("\r\n--") - from);
  EXPECT_EQ(zipEntrySizes(archive), fmt::format("note.txt:2 sparse.bin:{}\n", kSparseBytes));
  expectNoWorkspaceLeft();
}

// A deadline that passes while the archive is uploaded ends the task within
// about a second, failed with its own message and without an artifact.
TEST_F(EngineExecutorTest, DeadlineDuringTheArtifactPhaseEndsItPromptly) {
  server_->holdReplies();  // the storage never answers
  auto ex = executor();
  Recorder rec;
  // Room for a slow container start on a busy engine; the upload then waits out the rest.
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  auto [ctx, cancel] = Context::withDeadline(Context::background(), deadline);
  CommandStatus st = ex->Execute(
      ctx, request("echo data > \"$ARTIFACT_DIR/out.txt\"", {{"CODE_LANGUAGE", text("bash")}}), rec.callback());
  const auto late = std::chrono::steady_clock::now() - deadline;
  cancel();
  server_->release();
  EXPECT_EQ(st.Status, "failed");
  EXPECT_EQ(st.Error, "time limit exceeded while collecting artifacts");
  EXPECT_TRUE(st.timeLimitExplained);
  EXPECT_EQ(st.ArtifactID, "");
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_LT(late, 5s) << "the artifact phase outlived its deadline";  // generous: the aim is 1 s
  EXPECT_THAT(rec.progress(), ElementsAre("Preparing code job: language=bash image=ombrel-test/busybox:1",
                                          "Running bash code (network=none)...", "Uploading 1 artifact file(s)..."));
  for (const auto& c : rec.calls) EXPECT_EQ(c.artifactID, "");
  expectNoWorkspaceLeft();
}

TEST_F(EngineExecutorTest, ARuntimeTheEngineDoesNotKnowIsRefusedAtStartUp) {
  auto registered = cli_->runtimeNames(Context::background());
  ASSERT_TRUE(registered.has_value()) << registered.error().message();
  ASSERT_NE(std::ranges::find(*registered, "runc"), registered->end());
  std::string list;
  for (const auto& name : *registered) list += (list.empty() ? "" : ", ") + name;

  for (const auto& [runtime, installRuntime] :
       std::vector<std::pair<std::string, std::string>>{{"no-such-runtime", ""}, {"runc", "no-such-runtime"}}) {
    ccfg_.runtime = runtime;
    ccfg_.installRuntime = installRuntime;
    auto ex = CodeExecutor::NewCodeExecutor(cfg_, ccfg_);
    ASSERT_FALSE(ex.has_value());
    EXPECT_EQ(ex.error().message(),
              "runtime \"no-such-runtime\" is not registered with the container engine (registered: " + list + ")");
  }
  ccfg_.runtime = "runc";
  ccfg_.installRuntime.clear();
  EXPECT_TRUE(CodeExecutor::NewCodeExecutor(cfg_, ccfg_).has_value());
}

TEST_F(EngineExecutorTest, OutputLimitDeliversExactlyItsBytesThenTheNotice) {
  const char* code =
      "import sys\n"
      "block = bytes(range(256)) * 4096\n"
      "for _ in range(50): sys.stdout.buffer.write(block)\n";
  std::string block;
  for (int i = 0; i < 4096; ++i) {
    for (int b = 0; b < 256; ++b) block += static_cast<char>(b);
  }
  const std::string notice =
      "\n[output truncated: the task's output reached the limit of 1048576 bytes; the rest is discarded]\n";
  struct Case {
    std::string limit;
    std::string want;
  } cases[] = {
      {"1m", block + notice},
      {"",
       [&] {
         std::string all;
         for (int i = 0; i < 50; ++i) all += block;
         return all;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("output_limit " + c.limit);
    ccfg_.outputLimit = c.limit;
    auto ex = executor();
    Recorder rec;
    CommandStatus st =
        ex->Execute(Context::background(), request(code, {{"CODE_LANGUAGE", text("python")}}), rec.callback());
    EXPECT_EQ(st.Status, "completed") << st.Error;
    const std::string got = rec.output();
    EXPECT_EQ(got.size(), c.want.size());
    const auto differs = std::mismatch(got.begin(), got.end(), c.want.begin(), c.want.end()).first - got.begin();
    EXPECT_TRUE(got == c.want) << "output differs from byte " << differs;
    if (!c.limit.empty()) {
      EXPECT_EQ(rec.last().stream, OutputStream::StderrNotice);
      EXPECT_EQ(rec.last().chunk, notice);
    }
    EXPECT_THAT(rec.progress(), ElementsAre("Preparing code job: language=python image=ombrel-test/python:1",
                                            "Running python code (network=none)..."));
    expectNoWorkspaceLeft();
  }
}

// A shell's own SIGKILL gives the same exit code as the memory limit; only the
// engine's word tells them apart. The killed shell is a child: busybox runs the
// script's last command as the container's first process, which a SIGKILL from
// inside does not end.
struct MemoryKillCase {
  const char* language;
  const char* code;
  bool named;
};
constexpr MemoryKillCase kMemoryKillCases[] = {
    {"python", "x = b'x' * (512 * 1024 * 1024)", true},
    {"bash", "sh -c 'kill -9 $$'\nexit $?", false},
};

TEST_F(EngineExecutorTest, MemoryKillIsNamedAndTheStatusStaysTheSame) {
  ccfg_.Memory = "64m";
  auto ex = executor();
  const std::string message = "Killed: the program reached its memory limit (64m)";
  for (const auto& c : kMemoryKillCases) {
    SCOPED_TRACE(c.language);
    Recorder rec;
    CommandStatus st =
        ex->Execute(Context::background(), request(c.code, {{"CODE_LANGUAGE", text(c.language)}}), rec.callback());
    EXPECT_EQ(st.Status, "failed");
    EXPECT_EQ(st.Error, "Code failed with exit code 137");
    // Podman (4.3 on cgroup v1) never says it killed a container for its
    // memory: the status stays the same, without the line.
    if (c.named && !ombrel::testing::onPodman()) {
      EXPECT_EQ(rec.last().stream, OutputStream::StderrNotice);
      EXPECT_EQ(rec.last().chunk, message);
    } else {
      EXPECT_THAT(rec.stream(true), Not(HasSubstr("memory limit")));
    }
    expectNoWorkspaceLeft();
  }
}

TEST_F(EngineExecutorTest, TaskVariablesCannotMoveTheArtifactsNorTheNetwork) {
  auto ex = executor();
  Recorder rec;
  CommandStatus st = ex->Execute(Context::background(),
                                 request("echo \"dir=$ARTIFACT_DIR\"; echo kept > \"$ARTIFACT_DIR/a.txt\"",
                                         {{"CODE_LANGUAGE", text("bash")},
                                          {"ARTIFACT_DIR", text("/tmp/elsewhere")},
                                          {" ARTIFACT_DIR", text("/again")}}),
                                 rec.callback());
  EXPECT_EQ(st.Status, "completed") << st.Error;
  EXPECT_EQ(st.ArtifactID, "art-1");
  const std::string warning = "Warning: task variable ARTIFACT_DIR is ignored: the runner sets it for the program";
  EXPECT_EQ(std::ranges::count(rec.calls, warning, &Recorder::Call::chunk), 1);
  EXPECT_THAT(rec.stream(false), HasSubstr("dir=/workspace/artifacts\n"));
  ASSERT_EQ(server_->requests().size(), 1u);

  // The host's network, or another container's, is refused before any container is made.
  for (const char* network : {"host", "container:ombrel-neighbour"}) {
    Recorder refused;
    st = ex->Execute(Context::background(),
                     request("echo ran", {{"CODE_LANGUAGE", text("bash")}, {"CODE_NETWORK", text(network)}}),
                     refused.callback());
    EXPECT_EQ(st.Status, "failed");
    EXPECT_EQ(st.Error, fmt::format("CODE_NETWORK \"{}\" is not allowed (allowed: bridge, none)", network));
    EXPECT_THAT(refused.calls, IsEmpty());
  }
  expectNoWorkspaceLeft();
}

// A cold container ends with its program, and whatever the program left
// running with it; so does a sandbox, whose waiting shell is its main process.
TEST_F(EngineExecutorTest, ASandboxEndsWithItsProgramAndTakesWhatItLeft) {
  auto stage = warmRunStage(ccfg_, "bash", 0);
  ASSERT_TRUE(stage.has_value()) << stage.error().message();
  const StageLimits limits{.cpus = ccfg_.CPUs, .pidsLimit = ccfg_.PidsLimit, .memoryBytes = 128 << 20};
  const auto removals = std::make_shared<Removals>(cli_);
  EngineSandboxFactory factory(cli_, {{"bash", *stage}}, limits, cfg_.ArtifactTmp, ccfg_.PullPolicy, removals);
  const struct Case {
    const char* name;
    const char* command;
  } cases[] = {
      {"nothing left", "echo done"},
      {"a child with its output closed", "sleep 600 >/dev/null 2>&1 & echo done"},
      {"a child that holds the output", "(sleep 2; echo late) & echo done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sandbox = factory.make(Context::background(), "bash");
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error().message();
    EXPECT_TRUE(sandbox->processesVisible);
    EXPECT_FALSE(sandbox->channel.empty());
    StageSpec run = *stage;
    run.command = c.command;
    run.workspace = sandbox->workspace;
    Recorder rec;
    auto code = runInSandbox(cli_, limits, Context::background(), run, *sandbox, rec.callback());
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(rec.stream(false), "done\n");
    // The engine learns of the end a moment later; the runner did not wait for it.
    const auto [waitCtx, cancel] = Context::withTimeout(Context::background(), 10s);
    EXPECT_TRUE(cli_->containerWait(waitCtx, sandbox->containerId).has_value());
    cancel();
    factory.discard(*sandbox);
  }
  removals->finish();
  expectNoWorkspaceLeft();
}

namespace {

// The same executor settings with a pool: each task is run once warm and,
// where a test compares, once cold by an executor without one.
class WarmExecutorTest : public EngineExecutorTest {
 protected:
  void TearDown() override {
    for (auto& ex : warm_) ex->stop();
    // A test skipped for want of an engine has nothing to look at.
    if (!IsSkipped()) expectNothingOfOursLeft();
    EngineExecutorTest::TearDown();
  }

  // An executor whose pool has filled `counts` (language -> sandboxes).
  CodeExecutor& warmExecutor(const std::map<std::string, int>& counts) {
    std::string setting;
    for (const auto& [language, n] : counts) setting += fmt::format("{}{}={}", setting.empty() ? "" : ",", language, n);
    CodeConfig ccfg = ccfg_;
    ccfg.warmContainers = setting;
    auto ex = CodeExecutor::newCodeExecutorWithClient(cfg_, ccfg, cli_);
    EXPECT_TRUE(ex.has_value()) << ex.error().message();
    (*ex)->countStartsIn(stats_);
    (*ex)->start();
    warm_.push_back(std::move(*ex));
    for (const auto& [language, n] : counts) awaitReady(*warm_.back(), language, n);
    return *warm_.back();
  }

  static void awaitReady(const CodeExecutor& ex, const std::string& language, int n) {
    ASSERT_NE(ex.warmPool(), nullptr);
    ASSERT_TRUE(ex.warmPool()->awaitReady(language, n, Clock::now() + 60s)) << language;
  }

  // Stopped, no executor of this test leaves a container or a workspace.
  void expectNothingOfOursLeft() {
    EXPECT_TRUE(!fs::exists(cfg_.ArtifactTmp) || fs::is_empty(cfg_.ArtifactTmp)) << "workspace left behind";
    auto labelled = cli_->containersLabelled(Context::background(), kWorkspaceLabel);
    ASSERT_TRUE(labelled.has_value());
    for (const auto& c : *labelled)
      EXPECT_THAT(c.labels.at(std::string(kWorkspaceLabel)), Not(HasSubstr(cfg_.ArtifactTmp))) << "container left";
  }

  // The containers of this test's executors: those that mount a workspace
  // under its base. Other runners on the same engine have sandboxes too.
  std::vector<std::string> ourContainers() const {
    auto labelled = cli_->containersLabelled(Context::background(), kWorkspaceLabel);
    EXPECT_TRUE(labelled.has_value());
    std::vector<std::string> ours;
    for (const auto& c : labelled.value_or(std::vector<ContainerSummary>{}))
      if (c.labels.at(std::string(kWorkspaceLabel)).starts_with(cfg_.ArtifactTmp + "/")) ours.push_back(c.id);
    return ours;
  }

  // Stops the one sandbox waiting in the pool, as an engine restart would.
  // A used one may still be on its way out (its removal follows the status).
  void stopTheWaitingSandbox() {
    auto waiting = ourContainers();
    for (auto until = Clock::now() + 20s; waiting.size() > 1 && Clock::now() < until; waiting = ourContainers())
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(waiting.size(), 1U);
    ASSERT_TRUE(cli_->containerStop(Context::background(), waiting.front(), 0).has_value());
  }

  // Waits (the removal follows the status) until no container has the task's name.
  void expectContainerGone(const std::string& taskID) {
    const std::string name = containerName(taskID);
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (ombrel::testing::containersNamed(*cli_, name).empty()) return;
    }
    ADD_FAILURE() << name << " still exists";
  }

  const std::shared_ptr<RunnerStats> stats_ = std::make_shared<RunnerStats>();
  std::vector<std::unique_ptr<CodeExecutor>> warm_;
};

// What a program sees of itself, written so that warm and cold can be compared
// byte for byte; only the host name (the container's ID) differs. The child it
// leaves running ends with it, as the container's processes do when the first
// one exits, so it never writes.
constexpr const char* kSelfReport =
    "env | grep -v '^HOSTNAME=' | sort\n"
    "pwd; id; ls -la /workspace | awk '{print $1, $3, $4, $NF}'\n"
    "echo to-stderr >&2\n"
    "echo artifact > \"$ARTIFACT_DIR/out.txt\"\n"
    "(sleep 2; echo late; echo late > \"$ARTIFACT_DIR/late.txt\") &\n"
    "exit \"$WANTED_EXIT\"\n";

// The same in python, whose interpreter is not the shell that starts it.
constexpr const char* kPythonSelfReport =
    "import os, subprocess, sys\n"
    "for k in sorted(os.environ):\n"
    "    if k != 'HOSTNAME': print(f'{k}={os.environ[k]}')\n"
    "print(os.getcwd(), os.getuid(), os.getgid(), os.getppid() > 0, sorted(os.listdir('/workspace')))\n"
    "print('to-stderr', file=sys.stderr)\n"
    "open(os.path.join(os.environ['ARTIFACT_DIR'], 'out.txt'), 'w').write('artifact')\n"
    "subprocess.Popen(['sh', '-c', 'sleep 2; echo late; echo late > \"$ARTIFACT_DIR/late.txt\"'])\n"
    "sys.exit(int(os.environ['WANTED_EXIT']))\n";

}  // namespace

TEST_F(WarmExecutorTest, WarmAndColdTasksSeeAndGiveTheSame) {
  ccfg_.User = "1234:1234";
  CodeExecutor& warm = warmExecutor({{"bash", 2}, {"python", 2}});
  auto cold = executor();
  const std::pair<const char*, const char*> programs[] = {{"bash", kSelfReport}, {"python", kPythonSelfReport}};
  for (const auto& [language, program] : programs)
    for (const char* exit : {"0", "3"}) {
      SCOPED_TRACE(std::string(language) + " exit " + exit);
      struct Outcome {
        CommandStatus status;
        std::string out, err;
        std::vector<std::string> progress;
        std::vector<ombrel::testing::RecordedRequest> uploads;
      };
      auto run = [&](CodeExecutor& ex) {
        const auto before = server_->requests().size();
        Recorder rec;
        auto req = request(program, {{"CODE_LANGUAGE", text(language)},
                                     {"WANTED_EXIT", text(exit)},
                                     {"GREETING", text("two words")},
                                     {"GREETING", text("again")}});
        Outcome o{ex.Execute(Context::background(), req, rec.callback()), rec.stream(false), rec.stream(true),
                  rec.progress()};
        const auto all = server_->requests();
        o.uploads.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        o.status.JobID.clear();
        return o;
      };
      const Outcome w = run(warm);
      const Outcome c = run(*cold);
      EXPECT_EQ(w.status.Status, c.status.Status);
      EXPECT_EQ(w.status.Error, c.status.Error);
      EXPECT_EQ(w.status.ArtifactID, c.status.ArtifactID);
      EXPECT_EQ(w.out, c.out);
      EXPECT_EQ(w.err, c.err);
      EXPECT_EQ(w.progress, c.progress);
      ASSERT_EQ(w.uploads.size(), c.uploads.size());
      if (!w.uploads.empty()) {
        EXPECT_THAT(w.uploads[0].body, HasSubstr("out.txt"));
        EXPECT_THAT(w.uploads[0].body, Not(HasSubstr("late.txt")));
      }
      EXPECT_THAT(w.out, Not(HasSubstr("late")));
    // The last of a name given twice wins, as it does cold.
      EXPECT_THAT(w.out, HasSubstr("GREETING=again\n"));
    }
  EXPECT_EQ(stats_->warmStarts.value(), 4);
}

// Stop and time-out end a warm task as they end a cold one; the container,
// which carried the task's name meanwhile, goes with its workspace.
TEST_F(WarmExecutorTest, StopAndTimeOutEndAWarmTaskAsACold) {
  CodeExecutor& warm = warmExecutor({{"bash", 1}});
  auto cold = executor();
  struct Case {
    const char* name;
    bool timeout;
  } cases[] = {{"stop", false}, {"time-out", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> errors;
    for (CodeExecutor* ex : {&warm, cold.get()}) {
      awaitReady(warm, "bash", 1);
      auto [ctx, cancel] =
          c.timeout ? Context::withTimeout(Context::background(), 3s) : Context::withCancel(Context::background());
      auto req = request("echo started; sleep 60", {{"CODE_LANGUAGE", text("bash")}});
      std::atomic<bool> started{false}, named{false};
      Recorder rec;
      rec.onCall = [&] {
        if (rec.stream(false).find("started") != std::string::npos) started = true;
      };
      // A warm sandbox takes the task's name a moment after the program
      // starts: the rename goes on beside it.
      std::jthread watcher([&, cancel = cancel] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        for (int i = 0; started && i < 250 && !named; ++i) {
          named = !ombrel::testing::containersNamed(*cli_, containerName(req.CommandID)).empty();
          if (!named) std::this_thread::sleep_for(20ms);
        }
        if (!c.timeout) cancel();
      });
      CommandStatus st = ex->Execute(ctx, req, rec.callback());
      watcher.join();
      EXPECT_EQ(st.Status, "failed");
      EXPECT_TRUE(named) << "the running container carries the task's name";
      errors.push_back(st.Error);
      expectContainerGone(req.CommandID);
    }
    EXPECT_EQ(errors[0], errors[1]);
  }
  EXPECT_EQ(stats_->warmStarts.value(), 2);
}

// The engine does not see an exec'd program's memory kill; the cgroup does.
TEST_F(WarmExecutorTest, MemoryKillIsNamedAsCold) {
  ccfg_.Memory = "64m";
  CodeExecutor& warm = warmExecutor({{"bash", 1}, {"python", 1}});
  auto cold = executor();
  for (const auto& c : kMemoryKillCases) {
    SCOPED_TRACE(c.language);
    Recorder rec, coldRec;
    CommandStatus st =
        warm.Execute(Context::background(), request(c.code, {{"CODE_LANGUAGE", text(c.language)}}), rec.callback());
    EXPECT_EQ(st.Error, "Code failed with exit code 137");
    // The program's own stderr byte for byte as cold: no word of the shell
    // that waits on a warm program. (The notices may differ: Podman does not
    // tell of a cold container's memory kill.)
    (void)cold->Execute(Context::background(), request(c.code, {{"CODE_LANGUAGE", text(c.language)}}),
                        coldRec.callback());
    EXPECT_EQ(rec.programStream(OutputStream::Stderr), coldRec.programStream(OutputStream::Stderr));
    if (c.named) {
      EXPECT_EQ(rec.last().stream, OutputStream::StderrNotice);
      EXPECT_EQ(rec.last().chunk, "Killed: the program reached its memory limit (64m)");
    } else {
      EXPECT_THAT(rec.stream(true), Not(HasSubstr("memory limit")));
    }
  }
  EXPECT_EQ(stats_->warmStarts.value(), 2);
}

// Each task leaves marks where a later one would find them: none may.
TEST_F(WarmExecutorTest, EveryTaskGetsAFreshSandbox) {
  CodeExecutor& warm = warmExecutor({{"bash", 1}});
  constexpr int kTasks = 20;
  for (int i = 0; i < kTasks; ++i) {
    SCOPED_TRACE(i);
    awaitReady(warm, "bash", 1);
    Recorder rec;
    CommandStatus st = warm.Execute(
        Context::background(),
        request("ls -A /workspace /workspace/artifacts /tmp; ps -o pid,args | grep -v 'ps -o\\|grep' | wc -l\n"
                "touch /workspace/mark /tmp/mark \"$ARTIFACT_DIR/mark\"",
                {{"CODE_LANGUAGE", text("bash")}, {"CODE_UPLOAD_ARTIFACTS", text("false")}}),
        rec.callback());
    ASSERT_EQ(st.Status, "completed") << st.Error;
    EXPECT_THAT(rec.stream(false), Not(HasSubstr("mark")));
    EXPECT_THAT(rec.stream(false), HasSubstr("main.sh"));
  }
  EXPECT_EQ(stats_->warmStarts.value(), kTasks);
}

// A sandbox that ended while it waited (an engine restart stops them all) is
// not a task's failure: the task runs cold and the pool makes a new one.
TEST_F(WarmExecutorTest, ASandboxThatEndedWhileItWaitedIsPassedOver) {
  CodeExecutor& warm = warmExecutor({{"bash", 1}});
  ASSERT_NO_FATAL_FAILURE(stopTheWaitingSandbox());
  for (const char* start : {"cold", "warm"}) {
    SCOPED_TRACE(start);
    Recorder rec;
    CommandStatus st =
        warm.Execute(Context::background(), request("echo ran", {{"CODE_LANGUAGE", text("bash")}}), rec.callback());
    ASSERT_EQ(st.Status, "completed") << st.Error;
    EXPECT_THAT(rec.stream(false), HasSubstr("ran\n"));
    awaitReady(warm, "bash", 1);
  }
  EXPECT_EQ(stats_->coldStarts.value(), 1);
  EXPECT_EQ(stats_->warmStarts.value(), 1);
}

TEST_F(WarmExecutorTest, IneligibleTasksRunColdAndLeaveThePoolAlone) {
  CodeExecutor& warm = warmExecutor({{"bash", 1}});
  struct Case {
    const char* name;
    std::vector<TaskVariable> extra;
    const char* error;
  } cases[] = {
      // The test image has no apk: the install in front of the program fails.
      {"dependencies", {{"CODE_DEPS", text("curl")}}, "Code failed with exit code 127"},
      {"another image", {{"CODE_IMAGE", text(kPythonImage)}}, ""},
      {"another network", {{"CODE_NETWORK", text("bridge")}}, ""},
  };
  std::int64_t cold = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TaskVariable> vars = {{"CODE_LANGUAGE", text("bash")}};
    vars.insert(vars.end(), c.extra.begin(), c.extra.end());
    Recorder rec;
    CommandStatus st = warm.Execute(Context::background(), request("echo ran", vars), rec.callback());
    EXPECT_EQ(st.Error, c.error);
    EXPECT_EQ(stats_->coldStarts.value(), ++cold);
    EXPECT_EQ(warm.warmPool()->ready("bash"), 1);
  }
  EXPECT_EQ(stats_->warmStarts.value(), 0);
}

TEST_F(WarmExecutorTest, StopWithAFullPoolLeavesNothing) {
  CodeExecutor& warm = warmExecutor({{"bash", 2}, {"python", 1}});
  EXPECT_EQ(stats_->snapshot().warmContainers, (std::map<std::string, std::int64_t>{{"bash", 2}, {"python", 1}}));
  warm.stop();
  expectNothingOfOursLeft();
  EXPECT_EQ(stats_->snapshot().warmContainers, (std::map<std::string, std::int64_t>{{"bash", 0}, {"python", 0}}));
}

TEST_F(WarmExecutorTest, AWarmTaskRunsUnderGvisor) {
  constexpr const char* kRuntime = "runsc";
  if (!fs::exists("/usr/bin/runsc")) GTEST_SKIP() << "runsc is not installed (scripts/setup installs it)";
  auto names = cli_->runtimeNames(Context::background());
  ASSERT_TRUE(names.has_value()) << names.error().message();
  if (std::ranges::find(*names, kRuntime) == names->end()) GTEST_SKIP() << "runsc is not registered with the engine";
  // The sandbox's own memory and threads count towards the limits.
  ccfg_.runtime = kRuntime;
  ccfg_.Memory = "128m";
  ccfg_.PidsLimit = 128;
  CodeExecutor& warm = warmExecutor({{"bash", 1}});
  Recorder rec;
  // The child it leaves holding the output ends with it, as in a cold container.
  CommandStatus st = warm.Execute(
      Context::background(),
      request("dmesg | head -n 1; (sleep 5; echo late) & exit 3", {{"CODE_LANGUAGE", text("bash")}}), rec.callback());
  EXPECT_EQ(st.Error, "Code failed with exit code 3");
  EXPECT_THAT(rec.stream(false), HasSubstr("Starting gVisor"));
  EXPECT_THAT(rec.stream(false), Not(HasSubstr("late")));
  EXPECT_EQ(stats_->warmStarts.value(), 1);

  // The host sees a gVisor sandbox's end too: a stopped one is passed over.
  awaitReady(warm, "bash", 1);
  ASSERT_NO_FATAL_FAILURE(stopTheWaitingSandbox());
  st = warm.Execute(Context::background(), request("exit 0", {{"CODE_LANGUAGE", text("bash")}}), rec.callback());
  EXPECT_EQ(st.Status, "completed") << st.Error;
  EXPECT_EQ(stats_->coldStarts.value(), 1);
}

// The disk cap holds in a sandbox as in a cold container: the per-file limit
// fails the write inside the program, and the watcher stops a task that fills
// the cap with many files, or makes more files than the files cap.
TEST_F(WarmExecutorTest, DiskCapEndsAWarmTaskAsACold) {
  ccfg_.diskLimit = "16m";
  ccfg_.fileLimit = "300";
  CodeExecutor& warm = warmExecutor({{"bash", 1}});
  auto cold = executor();
  struct Case {
    const char* code;
    const char* stderrSays;
  } cases[] = {
      {"dd if=/dev/zero of=/workspace/big bs=1M count=64", "File too large"},
      {"i=0; while [ $i -lt 64 ]; do dd if=/dev/zero of=/tmp/f$i bs=1M count=1 2>/dev/null; i=$((i+1)); done; sleep 30",
       "Killed: the task reached its disk limit (16m)"},
      {"i=0; while [ $i -lt 100000 ]; do : > /tmp/e$i; i=$((i+1)); done; sleep 30",
       "Killed: the task reached its files limit (300)"},
  };
  for (const auto& [code, stderrSays] : cases) {
    SCOPED_TRACE(code);
    std::vector<std::pair<std::string, std::string>> seen;  // error, stderr
    for (CodeExecutor* ex : {&warm, cold.get()}) {
      awaitReady(warm, "bash", 1);
      Recorder rec;
      CommandStatus st =
          ex->Execute(Context::background(), request(code, {{"CODE_LANGUAGE", text("bash")}}), rec.callback());
      EXPECT_EQ(st.Status, "failed");
      seen.emplace_back(st.Error, rec.stream(true));
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_THAT(seen[0].second, HasSubstr(stderrSays));
  }
  EXPECT_EQ(stats_->warmStarts.value(), 3);
}

// The waiting process runs as the task's user, so the program can reach its
// descriptors: they lead only into the task's own output, under the same
// cap, and the engine keeps no copy of it.
TEST_F(WarmExecutorTest, TheWaitingProcessKeepsNoOutputATaskCanReach) {
  ccfg_.outputLimit = "1k";
  CodeExecutor& warm = warmExecutor({{"bash", 1}});
  // Ours by its workspace: other runners may share the engine.
  auto labelled = cli_->containersLabelled(Context::background(), kWorkspaceLabel);
  ASSERT_TRUE(labelled.has_value());
  std::erase_if(*labelled, [&](const ContainerSummary& c) {
    return !c.labels.at(std::string(kWorkspaceLabel)).starts_with(cfg_.ArtifactTmp);
  });
  ASSERT_EQ(labelled->size(), 1U);
  auto info = cli_->containerInspect(Context::background(), labelled->front().id);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ((*info)["HostConfig"]["LogConfig"]["Type"], "none");
  Recorder rec;
  CommandStatus st =
      warm.Execute(Context::background(),
                   request("for fd in 1 2 3 4; do head -c 65536 /dev/zero > /proc/1/fd/$fd; done; echo written",
                           {{"CODE_LANGUAGE", text("bash")}}),
                   rec.callback());
  EXPECT_EQ(st.Status, "completed") << st.Error;
  EXPECT_LE(rec.output().size(), 1024U + 200U);
  EXPECT_THAT(rec.output(), Not(HasSubstr("written")));
  EXPECT_EQ(stats_->warmStarts.value(), 1);
}

// A task ID sent again right after its final status runs again, warm or cold:
// the used container gave up the task's name before the status, or the
// create frees it from the removals.
TEST_F(WarmExecutorTest, ATaskIdRunAgainAtOnceRunsWarmOrCold) {
  CodeExecutor& warm = warmExecutor({{"bash", 1}});
  auto cold = executor();
  for (CodeExecutor* ex : {&warm, cold.get()}) {
    SCOPED_TRACE(ex == &warm ? "warm" : "cold");
    const CommandRequest req = request("echo again", {{"CODE_LANGUAGE", text("bash")}});
    for (int round = 0; round < 2; ++round) {
      if (ex == &warm) awaitReady(warm, "bash", 1);
      Recorder rec;
      CommandStatus st = ex->Execute(Context::background(), req, rec.callback());
      EXPECT_EQ(st.Status, "completed") << "round " << round << ": " << st.Error;
      EXPECT_THAT(rec.output(), HasSubstr("again\n"));
    }
  }
  EXPECT_EQ(stats_->warmStarts.value(), 2);
}

// An environment the kernel or the engine cannot take is refused before any
// container, warm or cold, with the variable or the total and the limit named;
// one just within the limits runs in both.
TEST_F(WarmExecutorTest, EnvironmentsPastTheLimitsAreRefusedBeforeAnyContainer) {
  CodeExecutor& warm = warmExecutor({{"bash", 1}});
  auto cold = executor();
  const std::string entry(kEnvEntryLimit - std::string("BIG=").size(), 'x');
  auto many = [&](int n) {
    std::vector<TaskVariable> vars = {{"CODE_LANGUAGE", text("bash")}};
    for (int i = 0; i < n; ++i) vars.push_back({fmt::format("V{}", i), text(entry.substr(2))});
    return vars;
  };
  struct Case {
    const char* name;
    std::vector<TaskVariable> vars;
    std::string error;  // a regular expression; empty: the task runs
  };
  const Case cases[] = {
      {"one entry past its limit",
       {{"CODE_LANGUAGE", text("bash")}, {"BIG", text(entry + "x")}},
       fmt::format("task variable BIG is too large for the environment: {} bytes, the limit is 131071 bytes",
                   kEnvEntryLimit + 1)},
      {"entries within theirs, the total past its own", many(9),
       "the task's variables are too large for the environment: [0-9]+ bytes in all, the limit is 1048576 bytes"},
      {"just within both", many(7), ""},
  };
  for (const auto& c : cases) {
    for (CodeExecutor* ex : {&warm, cold.get()}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, ex == &warm ? "warm" : "cold"));
      awaitReady(warm, "bash", 1);
      const auto starts = stats_->coldStarts.value() + stats_->warmStarts.value();
      Recorder rec;
      CommandStatus st = ex->Execute(Context::background(), request("echo ran", c.vars), rec.callback());
      if (c.error.empty()) {
        EXPECT_EQ(st.Status, "completed") << st.Error;
        EXPECT_EQ(rec.output(), "ran\n");
        continue;
      }
      EXPECT_EQ(st.Status, "failed");
      EXPECT_THAT(st.Error, ::testing::MatchesRegex(c.error));
      EXPECT_EQ(rec.output(), "");
      EXPECT_EQ(stats_->coldStarts.value() + stats_->warmStarts.value(), starts) << "a container was started";
    }
  }
}

// The status leaves once the program has ended and its artifacts are up; the
// container's removal follows. Here the engine falls silent just after the
// program's exit, and the task completes all the same.
TEST_F(EngineExecutorTest, TheStatusDoesNotWaitForTheRemovals) {
  if (cli_->endpoint().socketPath.empty()) GTEST_SKIP() << "the proxy needs the engine on a unix socket";
  ombrel::testing::EngineProxy proxy(cli_->endpoint().socketPath);
  ASSERT_TRUE(proxy.listening());
  auto client = std::make_shared<DockerClient>(*parseEngineHost(proxy.host()), "",
                                               EngineLimits{.ping = 2s, .create = 10s, .stop = 2s, .remove = 2s});
  auto ex = CodeExecutor::newCodeExecutorWithClient(cfg_, ccfg_, client);
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  Recorder rec;
  rec.onCall = [&] {
    if (rec.last().chunk.starts_with("Uploading ")) proxy.freeze();
  };
  CommandStatus st = (*ex)->Execute(Context::background(),
                                    request("echo data > \"$ARTIFACT_DIR/out.txt\"", {{"CODE_LANGUAGE", text("bash")}}),
                                    rec.callback());
  EXPECT_EQ(st.Status, "completed") << st.Error;
  EXPECT_EQ(st.ArtifactID, "art-1");
  proxy.thaw();
  (*ex)->stop();
  EXPECT_EQ((*ex)->removals().pending(), 0U);
  expectNoWorkspaceLeft();
}

// Past the bound, the next task waits for the removals; the wait ends with
// its context.
TEST_F(EngineExecutorTest, PendingRemovalsAreBoundedAndTheWaitEndsWithTheContext) {
  if (cli_->endpoint().socketPath.empty()) GTEST_SKIP() << "the proxy needs the engine on a unix socket";
  ombrel::testing::EngineProxy proxy(cli_->endpoint().socketPath, /*frozen=*/true);
  ASSERT_TRUE(proxy.listening());
  auto client = std::make_shared<DockerClient>(*parseEngineHost(proxy.host()), "", EngineLimits{.remove = 20s});
  Removals removals(client);
  for (int i = 0; i < 3; ++i) removals.add({.containerId = "no-such-container-" + newUUID()});
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
  EXPECT_FALSE(removals.awaitAtMost(ctx, 1));
  EXPECT_EQ(removals.pending(), 3U);
  proxy.thaw();
  EXPECT_TRUE(removals.awaitAtMost(Context::background(), 0));
  cancel();
}
