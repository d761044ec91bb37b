// The two programs as a user starts them: ombrel failing its start-up, and
// ombrel-devserver driving ombrel through one task.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "e2e/runner_harness.h"

namespace ombrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Splits on newlines and drops them. A newline at the end adds no empty entry, so "a\nb\n" gives
// two lines, and the size checks below count log lines exactly.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(OmbrelProgram, UnreachableEngineEndsTheStartupBeforeAnyStream) {
  const TempDir dir;
  auto control = ControlServer::start({});
  ASSERT_TRUE(control);
  const std::string config = dir.write("ombrel.yaml", "pull_policy: never\n");
  // The engine address names a socket that does not exist, so start-up fails here whether or not
  // the machine has an engine.
  auto runner = spawnProgram(
      {OMBREL_BINARY, "-config", config, "-url", control->url(), "-docker-host", "unix:///nonexistent.sock"},
      dir.path(), dir.path() + "/out", dir.path() + "/err");
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->wait(30s), 1);

  const auto got = lines(readFile(dir.path() + "/err"));
  ASSERT_EQ(got.size(), 2u) << readFile(dir.path() + "/err");
  // regex_match has to cover the whole line, so the date and time prefix with its closing space is
  // part of both patterns below.
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(got[0], std::regex(stamp + R"(Starting ombrel with config: \[.*\])"))) << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(stamp + "failed to init code executor: .+"))) << got[1];
  // The runner has already exited, so a zero wait is enough: it only looks at what has arrived.
  EXPECT_FALSE(control->waitForCalls(1, 0s)) << "the runner dialled the control server";
}

// Past the engine's ping, a size that does not convert is fatal like a bad memory limit.
TEST(OmbrelProgram, BadOutputLimitEndsTheStartup) {
  std::string why;
  if (!engineClient(&why)) GTEST_SKIP() << "no container engine: " << why;
  const TempDir dir;
  auto control = ControlServer::start({});
  ASSERT_TRUE(control);
  auto runner = spawnProgram({OMBREL_BINARY, "-url", control->url(), "-output-limit", "lots"}, dir.path(),
                             dir.path() + "/out", dir.path() + "/err");
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->wait(30s), 1);

  const auto got = lines(readFile(dir.path() + "/err"));
  ASSERT_EQ(got.size(), 2u) << readFile(dir.path() + "/err");
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // The pattern wants OUTPUT_LIMIT right before the closing bracket, so a setting printed after it
  // would break this match.
  EXPECT_TRUE(std::regex_match(got[0], std::regex(stamp + R"(Starting ombrel with config: \[.* OUTPUT_LIMIT lots\])")))
      << got[0];
  const std::string fatal = R"(failed to init code executor: invalid output limit "lots": invalid size: 'lots')";
  EXPECT_TRUE(std::regex_match(got[1], std::regex(stamp + fatal))) << got[1];
  EXPECT_FALSE(control->waitForCalls(1, 0s)) << "the runner dialled the control server";
}

TEST(OmbrelProgram, DevserverDrivesTheRunnerThroughABashTask) {
  std::string why;
  if (!engineClient(&why)) GTEST_SKIP() << "no container engine: " << why;
  const TempDir dir;
  const std::string urlFile = dir.path() + "/url";
  auto server = spawnProgram({OMBREL_DEVSERVER, "-store", dir.path() + "/store", "-url-file", urlFile, "-wait", "60",
                              "-language", "bash", "-task", "echo from-devserver"},
                             dir.path(), dir.path() + "/server.out", dir.path() + "/server.err");
  ASSERT_TRUE(server);
  std::string url;
  // The URL file is the server's only sign that it listens; it ends with a newline once complete.
  for (auto until = steady_clock::now() + 10s; steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    // A read can catch the file half written: a port 8080 might show as 80. Without the final
    // newline the content is ignored and read again 20 ms later.
    if (const std::string content = readFile(urlFile); content.ends_with('\n')) {
      url = content.substr(0, content.size() - 1);
      break;
    }
  }
  ASSERT_FALSE(url.empty()) << readFile(dir.path() + "/server.err");

  // With pull_policy never the bash image must already be on the engine, or the task cannot run.
  const std::string config = dir.write("ombrel.yaml", "pull_policy: never\nartifact_tmp: " + dir.path() +
                                                          "\nimages:\n  bash: " + kBusyboxImage + "\n");
  auto runner = spawnProgram({OMBREL_BINARY, "-config", config, "-url", url}, dir.path(), dir.path() + "/out",
                             dir.path() + "/err");
  ASSERT_TRUE(runner);
  // A runner that dies (say, at its start-up) would leave the server waiting for its whole -wait.
  std::optional<int> served;
  // Each pass gives the server up to 250 ms to exit, then polls the runner without waiting. If the
  // runner has gone first, the loop ends with served still empty.
  for (auto until = steady_clock::now() + 90s; !served && steady_clock::now() < until;) {
    served = server->wait(250ms);
    if (!served && runner->wait(0ms)) break;
  }
  // An empty served does not equal 0, so a time-out or a dead runner fails here too, and both logs
  // are printed to tell which it was.
  EXPECT_EQ(served, 0) << readFile(dir.path() + "/server.out") << readFile(dir.path() + "/err");
  const std::string out = readFile(dir.path() + "/server.out");
  // The newline belongs to the expected text, so extra output after from-devserver on the same
  // line would fail the match.
  EXPECT_THAT(out, HasSubstr("[task 1 stdout] from-devserver\n"));
  EXPECT_THAT(out, HasSubstr("ombrel-devserver: task 1 completed\n"));
  // The runner outlives the server that drove it, so it has to be stopped separately, and it must
  // still exit with 0 after its server has gone.
  runner->signal(SIGTERM);
  EXPECT_EQ(runner->wait(30s), 0) << readFile(dir.path() + "/err");
}

}  // namespace
}  // namespace ombrel::testing
