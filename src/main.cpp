// The program entry: reads both settings records from one command line and one
// settings file, reports them in the start-up line, builds the code executor and
// the runner, and serves until SIGINT or SIGTERM, then shuts down in order.
#include <pthread.h>
#include <signal.h>

#include <memory>

#include "common/base/logger.h"
#include "common/config/config.h"
#include "common/config/config_flags.h"
#include "common/flags/flag_set.h"
#include "common/runner/runner.h"
#include "internal/config/code_config.h"
#include "internal/executor/code_executor.h"
#include "internal/languages/languages.h"
#include "startup/startup_line.h"

namespace {

constexpr std::string_view kRunnerType = "code";
constexpr std::string_view kVersion = OMBREL_VERSION;

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrel;
  // A peer that goes away must not end the process; the write reports the error.
  ::signal(SIGPIPE, SIG_IGN);

  // Before ParseFlags: it parses the whole command line in one pass and must
  // know the code-execution flags by then.
  const CodeFlags codeFlags = RegisterCodeFlags(commandLine());
  const auto [baseFlags, configPath] = ParseFlags(argc, argv);
  const Config config = LoadConfig(configPath, &baseFlags);
  const CodeConfig codeConfig = LoadCodeConfig(configPath, &codeFlags);
  logLine(startupLine(config, codeConfig, kRunnerType, kVersion, languageNames()));

  auto executor = CodeExecutor::NewCodeExecutor(config, codeConfig);
  if (!executor) {
    logf("failed to init code executor: {}", executor.error().message());
    return 1;
  }
  auto runner = NewRunner(std::shared_ptr<Executor>(std::move(*executor)), std::string(kRunnerType),
                          std::string(kVersion), config);

  // Blocked before the runner's threads exist, so that they inherit the mask and
  // only this thread ever receives the two signals; a second one stays pending
  // (absorbed) while the shutdown runs.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  runner->Start();
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }

  logLine("Shutting down...");
  runner->Stop();
  logLine("Shutdown complete");
  return 0;
}
