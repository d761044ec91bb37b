// The task channel on the host: a real shell waits on it as a sandbox's main
// process does, the runner's side starts the program, reads its two streams
// to their end and takes the exit code the shell wrote.
#include "internal/executor/task_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    auto argv = channelWaitCommand(dir_);
    argv.front() = "/bin/sh";
    shell_ = ChildProcess::spawn({.argv = argv});
    ASSERT_NE(shell_, nullptr);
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

  ombrel::testing::TempDir tmp_;
  std::string dir_;
  std::unique_ptr<ChildProcess> shell_;
};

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

// Read only once the process runs the program named: before, it would be the
// runtime's init, with the runtime's environment.
TEST(StartEnvironment, IsReadOnceTheProcessRunsTheProgram) {
  auto child = ChildProcess::spawn({.argv = {"/bin/sleep", "5"}, .set = {{"CHANNEL_TEST", "a b"}}});
  ASSERT_NE(child, nullptr);
  std::optional<std::vector<std::string>> env;
  for (int i = 0; i < 1000 && !env; ++i) env = startEnvironment(child->pid(), "/bin/sleep", 10ms);
  ASSERT_TRUE(env.has_value());
  EXPECT_THAT(*env, ::testing::Contains("CHANNEL_TEST=a b"));
  EXPECT_EQ(startEnvironment(child->pid(), "sh", 20ms), std::nullopt);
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
