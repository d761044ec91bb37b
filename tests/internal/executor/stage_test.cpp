#include "internal/executor/stage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "common/base/logger.h"
#include "common/base/uuid.h"
#include "internal/executor/docker/endpoint.h"
#include "internal/executor/process_limits.h"
#include "support/engine_fixture.h"
#include "support/engine_proxy.h"
#include "support/scoped_env.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

TEST(ContainerName, EveryTaskIdFormGivesAValidCanonicalName) {
  const std::string canonical = "3f2b8c1e-9a4d-4e7f-8b2a-1c5d6e7f8a9b";
  struct Case {
    std::string stage;
    std::string want;
  };
  const Case cases[] = {
      {canonical, "solvarin-code-" + canonical},
      {"3F2B8C1E-9A4D-4E7F-8B2A-1C5D6E7F8A9B", "solvarin-code-" + canonical},
      {"urn:uuid:" + canonical, "solvarin-code-" + canonical},
      {"URN:UUID:" + canonical + "-deps", "solvarin-code-" + canonical + "-deps"},
      {"{" + canonical + "}", "solvarin-code-" + canonical},
      {"{" + canonical + "}-deps", "solvarin-code-" + canonical + "-deps"},
      {"3f2b8c1e9a4d4e7f8b2a1c5d6e7f8a9b-deps", "solvarin-code-" + canonical + "-deps"},
      {"my stage  name", "solvarin-code-my-stage--name"},
      {"job-deps", "solvarin-code-job-deps"},
  };
  const std::regex valid("[a-zA-Z0-9][a-zA-Z0-9_.-]*");
  for (const auto& c : cases) {
    EXPECT_EQ(containerName(c.stage), c.want) << c.stage;
    EXPECT_TRUE(std::regex_match(c.want, valid)) << c.want;
  }
}

TEST(CallbackWriter, PassesNonEmptyBlocksWhole) {
  std::vector<std::pair<std::string, OutputStream>> got;
  auto cb =
      std::make_shared<const LogCallback>([&](const std::string& s, OutputStream stream, const std::string& artifact) {
        EXPECT_TRUE(artifact.empty());
        got.emplace_back(s, stream);
      });
  const std::string block("line one\nline\0two\xff", 18);
  EXPECT_EQ((callbackWriter{cb, OutputStream::Stderr}.Write(block)), block.size());
  EXPECT_EQ((callbackWriter{cb, OutputStream::Stdout}.Write("")), 0u);
  EXPECT_EQ((callbackWriter{nullptr, OutputStream::Stdout}.Write("lost")), 4u);
  EXPECT_EQ((callbackWriter{std::make_shared<const LogCallback>(), OutputStream::Stdout}.Write("lost")), 4u);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, OutputStream>>{{block, OutputStream::Stderr}}));
}

// Everything a stage hands to its callback, safe to read while it runs.
class Output {
 public:
  LogCallback callback() {
    return [this](const std::string& chunk, OutputStream stream, const std::string& artifactID) {
      std::lock_guard lock(mu_);
      EXPECT_TRUE(artifactID.empty());
      (isStderr(stream) ? err_ : out_) += chunk;
      cv_.notify_all();
    };
  }
  bool waitForOut(std::string_view text, Clock::duration d = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return out_.find(text) != std::string::npos; });
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
};

class StageTest : public testing::EngineTest {
 protected:
  StageSpec plan(std::string command, std::string network = "none") {
    StageSpec s;
    s.name = newUUID();
    s.image = testing::kBusyboxImage;
    s.command = std::move(command);
    s.network = std::move(network);
    s.workspace = workspace_.path();
    return s;
  }

  // The container of a finished stage must be gone, whatever the outcome.
  void expectGone(const StageSpec& s) {
    EXPECT_TRUE(testing::containersNamed(*cli_, containerName(s.name)).empty())
        << "container of stage " << s.name << " left behind";
  }

  testing::TempDir workspace_;
  StageLimits limits_{.user = "", .cpus = 1, .pidsLimit = 256, .memoryBytes = std::int64_t{256} * 1024 * 1024};
};

TEST_F(StageTest, DeliversBothStreamsAndTheExitCode) {
  std::vector<std::string> logs;
  std::mutex logMu;
  setLogSink([&](const std::string& line) {
    std::lock_guard lock(logMu);
    logs.push_back(line);
  });
  auto s = plan(R"sh(echo "$GREETING from $(pwd) as $(id -u)"; echo oops >&2; exit 7)sh");
  s.name = "{" + s.name + "}";  // a task ID form the engine would refuse as a name
  s.env = {"GREETING=hello"};
  Output out;
  auto code = runStage(cli_, limits_, Context::background(), s, out.callback());
  setLogSink({});
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(out.out(), "hello from /workspace as 0\n");
  EXPECT_EQ(out.err(), "oops\n");
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(std::regex_search(
      logs[0], std::regex("code-exec: stage=" + std::regex_replace(s.name, std::regex(R"([{}])"), R"(\$&)") +
                          " container_id=[0-9a-f]{64} network=none\n$")))
      << logs[0];
  expectGone(s);

  // A stage runs without a callback too.
  auto quiet = plan("echo nobody listens");
  EXPECT_EQ(runStage(cli_, limits_, Context::background(), quiet, nullptr), 0);
  expectGone(quiet);
}

TEST_F(StageTest, LargeOutputArrivesWholeAndInOrder) {
  // About 3 MB, written in one burst just before the exit.
  auto s = plan("seq 1 450000");
  Output out;
  auto code = runStage(cli_, limits_, Context::background(), s, out.callback());
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
  std::string want;
  for (int i = 1; i <= 450000; ++i) want += std::to_string(i) + "\n";
  const std::string got = out.out();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "output differs from the first "
                           << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin()
                           << " bytes on";
  expectGone(s);
}

TEST_F(StageTest, MemoryHogIsKilledWithCode137AndNoError) {
  auto s = plan("python -c \"x = b'x' * (512 * 1024 * 1024)\"");
  s.image = testing::kPythonImage;
  limits_.memoryBytes = std::int64_t{32} * 1024 * 1024;
  auto code = runStage(cli_, limits_, Context::background(), s, nullptr);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 137);
  expectGone(s);
}

// The engine's word decides, not the exit code: a shell's own SIGKILL also
// gives 137. Busybox's sh runs the last command of a script in its own place,
// as the container's first process, which ignores a SIGKILL from inside; so
// the killed shell is a child here.
TEST_F(StageTest, MemoryKillNoticeFollowsTheOutputOnlyWhenTheEngineReportsIt) {
  struct Case {
    std::string name;
    std::string image, command;
    bool notice;
  };
  const std::vector<Case> cases = {
      {"memory hog", testing::kPythonImage, "echo before; python -c \"x = b'x' * (512 * 1024 * 1024)\"", true},
      {"SIGKILL of its own", testing::kBusyboxImage, "echo before; sh -c 'kill -9 $$'; exit $?", false},
  };
  limits_.memoryBytes = std::int64_t{32} * 1024 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = plan(c.command);
    s.image = c.image;
    s.memoryKillNotice = "NOTICE";
    Output out;
    auto code = runStage(cli_, limits_, Context::background(), s, out.callback());
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 137);
    EXPECT_EQ(out.out(), "before\n");
    EXPECT_EQ(out.err().ends_with("NOTICE"), c.notice) << out.err();
    EXPECT_EQ(out.err().find("NOTICE") == std::string::npos, !c.notice) << out.err();
    expectGone(s);
  }
}

// One cap for the stages of a task, counting both streams: the frame that
// crosses it is cut there, and the notice follows once.
TEST_F(StageTest, OutputCapCountsEveryStageAndStream) {
  auto cap = std::make_shared<OutputCap>(1000000);
  Output out;
  auto first = plan("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
  first.outputCap = cap;
  auto second = plan("head -c 600000 /dev/zero | tr '\\0' c; exit 3");
  second.outputCap = cap;
  EXPECT_EQ(runStage(cli_, limits_, Context::background(), first, out.callback()), 0);
  EXPECT_EQ(runStage(cli_, limits_, Context::background(), second, out.callback()), 3);
  EXPECT_TRUE(out.out() == std::string(300000, 'a') + std::string(400000, 'c')) << out.out().size();
  EXPECT_TRUE(out.err() == std::string(300000, 'b') + cap->notice()) << out.err().size();
  expectGone(first);
  expectGone(second);
}

TEST_F(StageTest, RunningContainerIsIsolatedAndCancellingRemovesIt) {
  // Exits on the stop's SIGTERM, so the cancel does not wait out the grace period.
  auto s = plan("trap 'exit 143' TERM; echo started; sleep 60 & wait");
  s.env = {"A=1", "B=two words"};
  limits_ = {.user = "65534:65534", .cpus = 0.5, .pidsLimit = 64, .memoryBytes = std::int64_t{64} * 1024 * 1024};
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Output out;
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return runStage(cli_, limits_, ctx, s, out.callback()); });
  ASSERT_TRUE(out.waitForOut("started")) << "stage did not start; stderr: " << out.err();

  auto info = cli_->containerInspect(Context::background(), containerName(s.name));
  ASSERT_TRUE(info.has_value()) << info.error().message();
  const auto& cfg = (*info)["Config"];
  const auto& host = (*info)["HostConfig"];
  EXPECT_EQ(cfg["Image"], testing::kBusyboxImage);
  EXPECT_EQ(cfg["Cmd"], nlohmann::json({"sh", "-lc", s.command}));
  EXPECT_EQ(cfg["WorkingDir"], "/workspace");
  EXPECT_EQ(cfg["User"], "65534:65534");
  EXPECT_EQ(cfg["Tty"], false);
  EXPECT_EQ(cfg["OpenStdin"], false);
  // What tells a later start whether the runner that made it still lives.
  EXPECT_EQ(cfg["Labels"], nlohmann::json({{"ombrel.workspace", workspace_.path()}}));
  for (const auto& e : s.env) EXPECT_NE(std::find(cfg["Env"].begin(), cfg["Env"].end(), e), cfg["Env"].end()) << e;
  EXPECT_EQ(host["Binds"], nlohmann::json({workspace_.path() + ":/workspace"}));
  EXPECT_EQ(host["NetworkMode"], "none");
  EXPECT_EQ(host["AutoRemove"], false);
  EXPECT_EQ(host["CapDrop"], nlohmann::json({"ALL"}));
  EXPECT_EQ(host["SecurityOpt"], nlohmann::json({"no-new-privileges"}));
  EXPECT_EQ(host["Memory"], 64 * 1024 * 1024);
  EXPECT_EQ(host["NanoCpus"], 500000000);
  EXPECT_EQ(host["PidsLimit"], 64);
  EXPECT_EQ(host["Runtime"], "runc");  // the engine's default, unless a runtime is set

  const auto start = Clock::now();
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  auto code = run.get();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message(), "context canceled");
  EXPECT_EQ(code.error().kind(), Error::Kind::Canceled);
  EXPECT_LT(Clock::now() - start, 5s);
  expectGone(s);
}

TEST_F(StageTest, DeadlineStopsAProgramThatIgnoresTheStop) {
  // As PID 1 without a handler, the shell ignores SIGTERM: only the kill ends it.
  auto s = plan("echo started; sleep 60");
  // Long enough for a container to start on a loaded machine: a deadline that
  // passes during the start gives the start's own error instead.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
  Output out;
  auto code = runStage(cli_, limits_, ctx, s, out.callback());
  cancel();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message(), "context deadline exceeded");
  EXPECT_EQ(out.out(), "started\n");
  expectGone(s);
}

TEST_F(StageTest, ConcurrentStagesShareOneClient) {
  constexpr int kStages = 4;
  std::vector<StageSpec> specs;
  std::vector<Output> outputs(kStages);
  std::vector<std::future<Result<std::int64_t>>> runs;
  specs.reserve(kStages);
  runs.reserve(kStages);
  for (int i = 0; i < kStages; ++i) {
    specs.push_back(plan("for n in 1 2 3; do echo " + std::to_string(i) + "-$n; done; exit " + std::to_string(i)));
  }
  for (int i = 0; i < kStages; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return runStage(cli_, limits_, Context::background(), specs[i], outputs[i].callback());
    }));
  }
  for (int i = 0; i < kStages; ++i) {
    auto code = runs[i].get();
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, i);
    const std::string n = std::to_string(i);
    EXPECT_EQ(outputs[i].out(), fmt::format("{0}-1\n{0}-2\n{0}-3\n", n));
    expectGone(specs[i]);
  }
}

TEST_F(StageTest, CancelDuringTheCreateLeavesNoContainer) {
  // Cancelled at once and a little later, so that some cancels land inside the create.
  for (auto delay : {0ms, 5ms, 20ms, 50ms}) {
    auto s = plan("trap 'exit 143' TERM; sleep 60 & wait");
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::jthread canceller([cancel = cancel, delay] {
      std::this_thread::sleep_for(delay);
      cancel();
    });
    auto code = runStage(cli_, limits_, ctx, s, nullptr);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().kind(), Error::Kind::Canceled) << code.error().message();
    expectGone(s);
  }
}

TEST_F(StageTest, NameInUseFailsTheCreateAndTouchesNothing) {
  auto s = plan("echo never");
  const std::string name = containerName(s.name);
  ContainerConfig other{.Image = testing::kBusyboxImage, .Cmd = {"true"}};
  auto otherId = cli_->containerCreate(Context::background(), name, other, {});
  ASSERT_TRUE(otherId.has_value()) << otherId.error().message();

  Output out;
  auto code = runStage(cli_, limits_, Context::background(), s, out.callback());
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(code.error().message().starts_with("docker create failed: Error response from daemon: "))
      << code.error().message();
  auto info = cli_->containerInspect(Context::background(), *otherId);
  ASSERT_TRUE(info.has_value()) << "the existing container was removed";
  EXPECT_EQ((*info)["State"]["Status"], "created");
  EXPECT_EQ(out.out(), "");
  (void)cli_->containerRemove(Context::background(), *otherId, {.force = true, .removeVolumes = true});
}

TEST_F(StageTest, StartFailureRemovesTheContainer) {
  // A file cannot be mounted over the image's /workspace directory.
  auto s = plan("echo never");
  s.workspace = workspace_.write("not-a-dir", "x");
  auto code = runStage(cli_, limits_, Context::background(), s, nullptr);
  ASSERT_FALSE(code.has_value());
  // Podman sets the container up for the attach already, and fails there.
  const char* step = testing::onPodman() ? "docker attach failed: " : "docker start failed: ";
  EXPECT_TRUE(code.error().message().starts_with(step)) << code.error().message();
  expectGone(s);
}

TEST_F(StageTest, NetworkNoneCannotReachTheHost) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  const int port = server.bind_to_any_port("0.0.0.0");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // The host as the container sees it is its default gateway.
  const std::string probe =
      "python - <<'EOF'\n"
      "import os, socket, struct\n"
      "print(' '.join(sorted(os.listdir('/sys/class/net'))), end=' ')\n"
      "gw = '172.17.0.1'\n"
      "for line in open('/proc/net/route').readlines()[1:]:\n"
      "    f = line.split()\n"
      "    if f[1] == '00000000':\n"
      "        gw = socket.inet_ntoa(struct.pack('<L', int(f[2], 16)))\n"
      "try:\n"
      "    socket.create_connection((gw, " +
      std::to_string(port) +
      "), 5).close()\n"
      "    print('reached')\n"
      "except OSError:\n"
      "    print('unreachable')\n"
      "EOF\n";
  struct Case {
    const char* network;
    const char* want;  // interfaces, then the probe's verdict
  };
  for (const Case& c : {Case{"none", "lo unreachable\n"}, Case{"", "eth0 lo reached\n"}}) {
    auto s = plan(probe, c.network);
    s.image = testing::kPythonImage;
    Output out;
    auto code = runStage(cli_, limits_, Context::background(), s, out.callback());
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(out.out(), c.want) << "network '" << c.network << "': " << out.err();
    expectGone(s);
  }
  server.stop();
  serving.join();
}

// Unset, the container is created exactly as without the setting.
// An engine too busy to copy a container's output after its exit: a pause
// shorter than the silence bound loses nothing (the engine's own stream end
// is waited for), a longer one gives the stream up and the task's stderr says
// so. The pause begins once the first line has arrived.
TEST_F(StageTest, OutputPausedAfterTheExitIsCutOnlyAtTheSilenceBoundAndSaidSo) {
  if (cli_->endpoint().socketPath.empty()) GTEST_SKIP() << "the proxy needs the engine on a unix socket";
  struct Case {
    const char* name;
    Clock::duration silence;
    // How long the output stays held once the container has exited; none: until the end.
    std::optional<std::chrono::milliseconds> pause;
    std::string out, err;
  };
  const Case cases[] = {
      // Longer than the drain that once cut here without a word.
      {"a pause within the bound", 20s, 3500ms, "first\nlast\n", ""},
      {"a pause past the bound", 1s, std::nullopt, "first\n", outputCutNotice(1s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineProxy proxy(cli_->endpoint().socketPath);
    ASSERT_TRUE(proxy.listening());
    auto client = std::make_shared<DockerClient>(*parseEngineHost(proxy.host()), "");
    StageLimits limits = limits_;
    limits.outputSilence = c.silence;
    auto s = plan("echo first; sleep 0.5; echo last");
    Output out;
    std::optional<Result<std::int64_t>> code;
    {
      // The pause counts from the exit, as the engine itself saw it.
      testing::PausingOutput paused(proxy, out.callback(), c.pause,
                                    [&] { (void)cli_->containerWait(Context::background(), containerName(s.name)); });
      code = runStage(client, limits, Context::background(), s, paused.callback());
    }
    ASSERT_TRUE(code->has_value()) << code->error().message();
    EXPECT_EQ(**code, 0);
    EXPECT_EQ(out.out(), c.out);
    EXPECT_EQ(out.err(), c.err);
    proxy.thaw();
    expectGone(s);
  }
}

TEST(StageContainerTest, DiskCapAddsTheFileSizeLimitAndIgnoresItsSignalOnlyWhenSet) {
  StageSpec stage{.name = "t", .image = "img", .command = "echo hi", .network = "none", .workspace = "/w"};
  StageLimits limits{.memoryBytes = 1};
  nlohmann::json processLimits = nlohmann::json::array();
  for (const Ulimit& u : processRlimits())
    processLimits.push_back({{"Name", u.Name}, {"Soft", u.Soft}, {"Hard", u.Hard}});
  const auto plain = createBody(stageContainer(limits, stage).config, stageContainer(limits, stage).host);
  EXPECT_EQ(plain["HostConfig"]["Ulimits"], processLimits);
  EXPECT_EQ(plain["Cmd"], nlohmann::json({"sh", "-lc", "echo hi"}));

  limits.diskBytes = 1 << 20;
  const auto capped = createBody(stageContainer(limits, stage).config, stageContainer(limits, stage).host);
  auto cappedLimits = processLimits;
  cappedLimits.push_back(nlohmann::json::parse(R"({"Name":"fsize","Soft":1048576,"Hard":1048576})"));
  EXPECT_EQ(capped["HostConfig"]["Ulimits"], cappedLimits);
  EXPECT_EQ(capped["Cmd"], nlohmann::json({"sh", "-lc", "trap '' XFSZ; echo hi"}));
  auto rest = capped;
  rest["Cmd"] = plain["Cmd"];
  rest["HostConfig"]["Ulimits"] = processLimits;
  EXPECT_EQ(rest, plain);
  // The output is read through the attach only: the engine keeps no copy of it.
  EXPECT_EQ(plain["HostConfig"]["LogConfig"], nlohmann::json::parse(R"({"Type":"none"})"));
}

TEST(ProcessRlimitsTest, TheRunnersOwnHardLimitsWithNprocCappedAtPidMax) {
  constexpr std::uint64_t kNone = RLIM_INFINITY;
  struct Case {
    const char* name;
    HostProcessLimits host;
    std::int64_t nofile, nproc;
  };
  const Case cases[] = {
      {"both below pid_max", {.nofileHard = 20000, .nprocHard = 30000, .pidMax = 32768}, 20000, 30000},
      {"nproc above pid_max", {.nofileHard = 1048576, .nprocHard = 96349, .pidMax = 32768}, 1048576, 32768},
      {"no nproc limit", {.nofileHard = 524288, .nprocHard = kNone, .pidMax = 4194304}, 524288, 4194304},
      {"pid_max unreadable", {.nofileHard = 1024, .nprocHard = kNone, .pidMax = std::nullopt}, 1024, 4194304},
      // Not settable for nofile; the kernel's default ceiling stands in.
      {"no nofile limit", {.nofileHard = kNone, .nprocHard = 100, .pidMax = 32768}, 1048576, 100},
  };
  for (const auto& c : cases) {
    const auto got = processRlimits(c.host);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].Name, "nofile") << c.name;
    EXPECT_EQ(got[1].Name, "nproc") << c.name;
    EXPECT_EQ(std::pair(got[0].Soft, got[0].Hard), std::pair(c.nofile, c.nofile)) << c.name;
    EXPECT_EQ(std::pair(got[1].Soft, got[1].Hard), std::pair(c.nproc, c.nproc)) << c.name;
  }
}

// The engine applies the limits as sent, rather than its own defaults.
TEST_F(StageTest, TheContainerHasTheProcessLimitsSent) {
  Output out;
  auto code = runStage(cli_, limits_, Context::background(), plan("ulimit -n; ulimit -u"), out.callback());
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0) << out.err();
  const auto& sent = processRlimits();
  EXPECT_EQ(out.out(), fmt::format("{}\n{}\n", sent[0].Soft, sent[1].Soft));
}

// One write past the cap fails inside the program, in the workspace as in
// the container's own files, and the program goes on.
TEST_F(StageTest, DiskCapFailsALargeWriteWithEFBIG) {
  limits_.diskBytes = std::int64_t{64} * 1024 * 1024;
  for (const std::string path : {"/workspace/big", "/tmp/big", "/big"}) {
    SCOPED_TRACE(path);
    auto s = plan(fmt::format("dd if=/dev/zero of={0} bs=1M count=512 2>&1; echo rc=$?; wc -c < {0}", path));
    Output out;
    auto code = runStage(cli_, limits_, Context::background(), s, out.callback());
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 0) << out.out() << out.err();
    EXPECT_NE(out.out().find("File too large"), std::string::npos) << out.out();
    EXPECT_NE(out.out().find("rc=1\n67108864\n"), std::string::npos) << out.out();
    expectGone(s);
    std::filesystem::remove(workspace_.path() + "/big");  // the cap is the task's, and each case is a task
  }
}

// Many files, each under the cap, together past it: the watcher stops the
// container, and its notice follows the output.
TEST_F(StageTest, DiskWatcherStopsAStageWhoseFilesTogetherPassTheCap) {
  limits_.diskBytes = std::int64_t{64} * 1024 * 1024;
  for (const std::string dir : {"/workspace", "/tmp"}) {
    SCOPED_TRACE(dir);
    auto s = plan("echo before; i=0; while [ $i -lt 256 ] && dd if=/dev/zero of=" + dir +
                  "/f$i bs=1M count=8 2>/dev/null; do i=$((i+1)); done; echo survived");
    s.diskKillNotice = "DISK";
    Output out;
    auto code = runStage(cli_, limits_, Context::background(), s, out.callback());
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 137);
    EXPECT_EQ(out.out(), "before\n");
    EXPECT_EQ(out.err(), "DISK");
    expectGone(s);
    for (const auto& e : std::filesystem::directory_iterator(workspace_.path())) std::filesystem::remove(e.path());
  }
}

}  // namespace
}  // namespace ombrel

namespace ombrel {
namespace {

// The engine keeps no copy of a stage's output on the host, while the attach
// still delivers it.
TEST_F(StageTest, TheEngineKeepsNoCopyOfTheOutput) {
  auto s = plan("head -c 1048576 /dev/zero | tr '\\0' x; echo; echo ready; sleep 60");
  Output out;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto stage = std::async(std::launch::async, [&] { return runStage(cli_, limits_, ctx, s, out.callback()); });
  ASSERT_TRUE(out.waitForOut("ready\n", 30s)) << out.err();
  auto info = cli_->containerInspect(Context::background(), containerName(s.name));
  cancel();
  stage.wait();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ((*info)["HostConfig"]["LogConfig"]["Type"], "none");
  EXPECT_EQ((*info)["LogPath"], "");
  EXPECT_EQ(out.out().size(), std::size_t{1048576} + 1 + 6);
  expectGone(s);
}

// Empty files and directories take no blocks, yet each counts against the
// files cap, in the workspace as in the container's own layer; the notice
// names that cap.
TEST_F(StageTest, FilesCapStopsAStageThatMakesManyEmptyFiles) {
  limits_.diskBytes = std::int64_t{64} * 1024 * 1024;
  limits_.fileCount = 500;
  for (const std::string dir : {"/workspace/many", "/tmp/many"}) {
    SCOPED_TRACE(dir);
    auto s = plan("echo before; mkdir " + dir + "; i=0; while [ $i -lt 100000 ]; do : > " + dir +
                  "/f$i; i=$((i+1)); done; echo survived");
    s.diskKillNotice = "DISK";
    s.filesKillNotice = "FILES";
    Output out;
    auto code = runStage(cli_, limits_, Context::background(), s, out.callback());
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 137);
    EXPECT_EQ(out.out(), "before\n");
    EXPECT_EQ(out.err(), "FILES");
    expectGone(s);
    std::filesystem::remove_all(workspace_.path() + "/many");
  }
}

// A layer the watcher cannot measure counts as past the cap, never as empty:
// an engine that gives no size gets its container stopped.
TEST(DiskWatcherTest, AMeasureThatFailsCountsAsPastTheCap) {
  testing::FakeEngine engine;
  engine.script("GET /v1.41/containers/c1/json", {200, R"({"Id":"c1"})", {}});
  engine.script("POST /v1.41/containers/c1/stop", {204, "", {}});
  auto cli = std::make_shared<DockerClient>(*parseEngineHost(engine.host()), "1.41");
  testing::TempDir workspace;
  DiskWatcher watcher(cli, "c1", workspace.path(), {.bytes = std::int64_t{1} << 30});
  watcher.start();
  for (auto until = Clock::now() + 20s; !watcher.killed() && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  watcher.end();
  EXPECT_EQ(watcher.kill(), DiskWatcher::Kill::Disk);
  const auto requests = engine.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(), "POST /v1.41/containers/c1/stop?t=0");
}

}  // namespace
}  // namespace ombrel
