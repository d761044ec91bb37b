// Programs run with an exec in a container that is already running, against
// the real engine.
#include "internal/executor/exec_run.h"
#include "internal/executor/process_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base/event.h"
#include "common/base/uuid.h"
#include "support/engine_fixture.h"
#include "support/engine_proxy.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// Both streams as the callback saw them; raises `sawOutput` at the first byte.
struct Output {
  std::mutex mu;
  std::string out, err;  // guarded by mu
  Event sawOutput;

  LogCallback callback() {
    return [this](const std::string& chunk, OutputStream stream, const std::string&) {
      {
        std::lock_guard lock(mu);
        (isStderr(stream) ? err : out) += chunk;
      }
      sawOutput.set();
    };
  }
};

// One waiting busybox container per test, removed on every way out.
class ExecTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ContainerConfig config{.Image = testing::kBusyboxImage, .Cmd = {"sleep", "infinity"}, .WorkingDir = "/"};
    HostConfig host{
        .NetworkMode = "none", .CapDrop = {"ALL"}, .SecurityOpt = {"no-new-privileges"}, .Ulimits = processRlimits()};
    name_ = std::string(testing::kContainerPrefix) + "exec-test-" + newUUID();
    auto id = cli_->containerCreate(Context::background(), name_, config, host);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    id_ = *id;
    ASSERT_TRUE(cli_->containerStart(Context::background(), id_).has_value());
  }
  void TearDown() override {
    if (!id_.empty()) (void)cli_->containerRemove(Context::background(), id_, {.force = true, .removeVolumes = true});
  }

  std::string name_, id_;
};

TEST_F(ExecTest, StreamsExitCodeAndTheProcessSettingsAsGiven) {
  struct Case {
    std::string name;
    ExecConfig config;
    std::uint64_t cap;  // 0: no cap
    std::int64_t code;
    std::string out, err;
  };
  const OutputCap notice(4);
  const std::vector<Case> cases = {
      {"streams apart",
       {.Cmd = {"sh", "-c", "echo out; echo err >&2; echo more; exit 3"}},
       0,
       3,
       "out\nmore\n",
       "err\n"},
      {"environment, user and directory",
       {.Cmd = {"sh", "-c", "echo \"$GREETING $EMPTY. $(id -u):$(id -g) $(pwd)\""},
        .Env = {"GREETING=hello world", "EMPTY="},
        .User = "1000:1000",
        .WorkingDir = "/tmp"},
       0,
       0,
       "hello world . 1000:1000 /tmp\n",
       ""},
      {"the container's own user and directory", {.Cmd = {"sh", "-c", "echo $(id -u) $(pwd)"}}, 0, 0, "0 /\n", ""},
      // One stream only: the engine copies the two apart, so their order is not kept.
      {"output past the cap", {.Cmd = {"sh", "-c", "printf 0123; printf 456789"}}, 4, 0, "0123", notice.notice()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output got;
    auto code = runExec(cli_, Context::background(), id_, c.config,
                        c.cap ? std::make_shared<OutputCap>(c.cap) : nullptr, got.callback(), nullptr);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// An engine too busy to copy the output after the exit: a pause shorter
// than the silence bound loses nothing, a longer one gives the stream up and
// the task's stderr says so. The pause begins once the first line is in.
TEST_F(ExecTest, OutputPausedAfterTheExitIsCutOnlyAtTheSilenceBoundAndSaidSo) {
  if (cli_->endpoint().socketPath.empty()) GTEST_SKIP() << "the proxy needs the engine on a unix socket";
  struct Case {
    const char* name;
    Clock::duration silence;
    std::optional<std::chrono::milliseconds> pause;  // none: held until the end
    std::string out, err;
  };
  const Case cases[] = {
      // The program exits 0.3 s in, so the output is held 3.7 s past its exit:
      // longer than the drain that once cut here without a word.
      {"a pause within the bound", 20s, 4s, "started\nlast\n", ""},
      {"a pause past the bound", 1s, std::nullopt, "started\n", outputCutNotice(1s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineProxy proxy(cli_->endpoint().socketPath);
    ASSERT_TRUE(proxy.listening());
    auto client = std::make_shared<DockerClient>(*parseEngineHost(proxy.host()), "");
    Output got;
    std::optional<Result<std::int64_t>> code;
    {
      testing::PausingOutput paused(proxy, got.callback(), c.pause);
      code = runExec(client, Context::background(), id_, {.Cmd = {"sh", "-c", "echo started; sleep 0.3; echo last"}},
                     nullptr, paused.callback(), nullptr, c.silence);
    }
    ASSERT_TRUE(code->has_value()) << code->error().message();
    EXPECT_EQ(**code, 0);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// The hook comes between the exit and the drain, and knows whether something
// left running holds the output; what it ends says no more.
TEST_F(ExecTest, TheExitHookHasTheCodeAndTheOutputsEndBeforeTheDrain) {
  struct Case {
    const char* name;
    const char* script;
    bool outputEnded;
  } cases[] = {
      {"a child holds the output", "(sleep 5; echo late) & echo early; exit 4", false},
      {"a child with its output closed", "(sleep 5; echo late) >/dev/null 2>&1 & echo early; exit 4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output got;
    std::int64_t hooked = -1;
    bool ended = !c.outputEnded;
    auto code = runExec(cli_, Context::background(), id_, {.Cmd = {"sh", "-c", c.script}}, nullptr, got.callback(),
                        [&](std::int64_t exitCode, bool outputEnded) {
                          hooked = exitCode;
                          ended = outputEnded;
                          // As a cold container ends: with nothing left of it.
                          EXPECT_TRUE(cli_->containerStop(Context::background(), id_, 0).has_value());
                        });
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 4);
    EXPECT_EQ(hooked, 4);
    EXPECT_EQ(ended, c.outputEnded);
    EXPECT_EQ(got.out, "early\n");
    ASSERT_TRUE(cli_->containerStart(Context::background(), id_).has_value());
  }
}

TEST_F(ExecTest, TheTasksEndReturnsAtOnceAndStoppingTheContainerEndsTheProgram) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Output got;
  Result<std::int64_t> code;
  std::thread run([&] {
    code =
        runExec(cli_, ctx, id_, {.Cmd = {"sh", "-c", "echo ready; exec sleep 600"}}, nullptr, got.callback(), nullptr);
  });
  ASSERT_TRUE(got.sawOutput.waitFor(30s));
  cancel();
  run.join();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message(), "context canceled");
  EXPECT_TRUE(cli_->containerStop(Context::background(), id_, 0).has_value());
}

TEST_F(ExecTest, AContainerThatIsNotRunningIsAnExecError) {
  ASSERT_TRUE(cli_->containerStop(Context::background(), id_, 0).has_value());
  auto code = runExec(cli_, Context::background(), id_, {.Cmd = {"true"}}, nullptr, nullptr, nullptr);
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(code.error().message().starts_with("docker exec failed: Error response from daemon: "))
      << code.error().message();
}

TEST_F(ExecTest, RenameGivesTheContainerItsNewNameOnly) {
  const std::string renamed = name_ + "-renamed";
  ASSERT_TRUE(cli_->containerRename(Context::background(), id_, renamed).has_value());
  EXPECT_EQ(testing::containersNamed(*cli_, name_), std::vector<std::string>{renamed});
  // A name in use, here its own, is refused.
  auto again = cli_->containerRename(Context::background(), id_, renamed);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("Error response from daemon: ")) << again.error().message();
}

}  // namespace
}  // namespace ombrel
