// The task channel on the host: a real shell waits on it as a sandbox's main
// process does, the runner's side takes the shell's start environment, starts
// the program, reads its two streams to their end and takes the exit code the
// shell wrote.
#include "internal/executor/task_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "support/child_process.h"
#include "support/scoped_env.h"

using namespace ombrel;
using namespace std::chrono_literals;
using ombrel::testing::ChildProcess;

namespace {

struct Received {
  std::mutex mu;
  std::string out, err;
};

class TaskChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path() + "/channel";
    ASSERT_TRUE(makeChannel(dir_).has_value());
    shell_ = spawnShell(dir_, {{"CHANNEL_TEST", kStartValue}});
    ASSERT_NE(shell_, nullptr);
    // The shell gives its environment before it waits for the go.
    startEnv_ = startEnvironment(dir_, 10s);
    ASSERT_TRUE(startEnv_.has_value());
  }

  static std::unique_ptr<ChildProcess> spawnShell(const std::string& dir, std::map<std::string, std::string> set) {
    auto argv = channelWaitCommand(dir);
    argv.front() = "/bin/sh";
    return ChildProcess::spawn({.argv = argv, .set = std::move(set)});
  }

  // Starts `command` with `env` and forwards the output to its end.
  TaskChannel run(const std::vector<std::string>& env, const std::vector<std::string>& command, Received& got) {
    auto channel = TaskChannel::start(dir_, env, command);
    EXPECT_TRUE(channel.has_value()) << channel.error().message();
    std::atomic<std::uint64_t> progress{0};
    channel->output()->forward(
        [&](OutputStream stream, std::string_view piece) {
          const std::lock_guard lock(got.mu);
          (isStderr(stream) ? got.err : got.out) += piece;
        },
        progress);
    return std::move(*channel);
  }

  static constexpr const char* kStartValue = "a b\nc=d\t'$HOME'";
  ombrel::testing::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<ChildProcess> shell_;
  std::optional<std::vector<std::string>> startEnv_;
};

// What the shell was started with, entry for entry, as its own user read it.
TEST_F(TaskChannelTest, TheShellGivesTheEnvironmentItStartedWith) {
  EXPECT_THAT(*startEnv_, ::testing::Contains(std::string("CHANNEL_TEST=") + kStartValue));
  EXPECT_THAT(*startEnv_, ::testing::Contains(::testing::StartsWith("PATH=")));
}

// Nothing to take: no shell came within the patience, or one came that could
// not run cat (here: no PATH to find it) and left at once.
TEST(StartEnvironment, IsNothingWhenTheShellGivesNone) {
  ombrel::testing::TempDir tmp;
  const std::string dir = tmp.path() + "/channel";
  ASSERT_TRUE(makeChannel(dir).has_value());
  EXPECT_EQ(startEnvironment(dir, 50ms), std::nullopt);

  auto argv = channelWaitCommand(dir);
  argv.front() = "/bin/sh";
  auto shell = ChildProcess::spawn({.argv = argv, .set = {{"PATH", "/nonexistent"}}});
  ASSERT_NE(shell, nullptr);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(startEnvironment(dir, 30s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s) << "waited for a writer that had come and gone";
}

TEST_F(TaskChannelTest, TheProgramGetsExactlyItsEnvironmentAndGivesItsOutputAndCode) {
  // Words the shell would otherwise expand, split or end early on.
  const std::string tricky = "it's $HOME `id` \"quoted\"\n\\ *";
  Received got;
  const TaskChannel channel =
      run({"PATH=/usr/bin:/bin", "TRICKY=" + tricky, "TRICKY=" + tricky + "!"},
          {"sh", "-c",
           "printf '%s' \"$TRICKY\"; echo \"${SHLVL-unset}\" >&2; big=$(head -c 300000 /dev/zero | tr '\\0' x); "
           "printf '%s' \"$big\"; exit 7"},
          got);
  EXPECT_EQ(channel.exitCode(), 7);
  // The later of two entries wins, as with an exec's variables; nothing of
  // the waiting shell's own (SHLVL, PWD) comes along.
  EXPECT_EQ(got.out, tricky + "!" + std::string(300000, 'x'));
  EXPECT_EQ(got.err, "unset\n");
  EXPECT_EQ(shell_->wait(10s), 0);
}

// As in a cold container, where no shell waits on the program.
TEST_F(TaskChannelTest, AProgramKilledBySignalGetsNoWordFromTheWaitingShell) {
  Received got;
  const TaskChannel channel = run({}, {"/bin/sh", "-c", "echo before; echo before >&2; kill -9 $$"}, got);
  EXPECT_EQ(channel.exitCode(), 137);
  EXPECT_EQ(got.out, "before\n");
  EXPECT_EQ(got.err, "before\n");
  EXPECT_EQ(shell_->wait(10s), 0);
}

TEST_F(TaskChannelTest, CloseEndsTheForwardingWhileTheProgramRuns) {
  auto channel = TaskChannel::start(dir_, {}, {"/bin/sh", "-c", "echo started; exec sleep 5"});
  ASSERT_TRUE(channel.has_value()) << channel.error().message();
  std::atomic<bool> started{false};
  std::atomic<std::uint64_t> progress{0};
  std::thread closer([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    channel->output()->close();
  });
  channel->output()->forward([&](OutputStream, std::string_view) { started = true; }, progress);
  closer.join();
  EXPECT_EQ(channel->exitCode(), std::nullopt);
}

TEST(ChannelExitCode, IsTheLastLineWhenItIsACode) {
  const struct {
    std::string written;
    std::optional<std::int64_t> code;
  } cases[] = {
      {"0\n", 0},
      {"137\n", 137},
      {"255", 255},
      {"1\n3\n", 3},
      {"3\n\n", 3},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"256\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"7 \n", std::nullopt},
      {"x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(channelExitCode(c.written), c.code) << c.written;
}

}  // namespace
