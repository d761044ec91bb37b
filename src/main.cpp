// The program entry: reads both settings records from one command line and one
// settings file, reports them in the start-up line, builds the code executor and
// the runner, and serves until SIGINT or SIGTERM, then shuts down in order.
#include <absl/synchronization/mutex.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "check/check.h"
#include "common/base/logger.h"
#include "common/config/config.h"
#include "common/config/config_flags.h"
#include "common/flags/flag_set.h"
#include "common/health/health_server.h"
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
  // Debian builds Abseil without NDEBUG, which leaves the deadlock detection of
  // its mutexes on: a lock-order graph, behind one global lock, updated on every
  // lock that gRPC takes, message by message.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // Before ParseFlags: it parses the whole command line in one pass and must
  // know the code-execution flags by then.
  const CodeFlags codeFlags = RegisterCodeFlags(commandLine());
  const OptionalBool* check = commandLine().addOptionalBool(
      "check", "Check the engine, runtimes, images, workspace base, server and storage, one line each, then exit");
  const auto [baseFlags, configPath] = ParseFlags(argc, argv);
  const Config config = LoadConfig(configPath, &baseFlags);
  const CodeConfig codeConfig = LoadCodeConfig(configPath, &codeFlags);
  logLine(startupLine(config, codeConfig, kRunnerType, kVersion, languageNames()));
  for (const auto& size : {maxTaskSizeBytes(config), outboundLimitBytes(config)}) {
    if (!size) {
      logf("failed to init runner: {}", size.error().message());
      return 1;
    }
  }
  if (check->IsSet && check->Value) return runChecks(config, codeConfig, kRunnerType, kVersion, std::cout);

  // Bound before the engine is touched, so that a port in use fails fast.
  RunnerOptions options;
  std::unique_ptr<HealthServer> health;
  if (!config.listenAddress.empty()) {
    options.stats = std::make_shared<RunnerStats>();
    HealthOptions healthOptions;
    healthOptions.version = std::string(kVersion);
    healthOptions.sessionTimeout = std::chrono::milliseconds(std::max<std::int64_t>(config.SessionTimeout, 0));
    auto listening = HealthServer::listen(config.listenAddress, options.stats, healthOptions);
    if (!listening) {
      logf("failed to listen on {}: {}", config.listenAddress, listening.error().message());
      return 1;
    }
    health = std::move(*listening);
  }

  auto executor = CodeExecutor::NewCodeExecutor(config, codeConfig);
  if (!executor) {
    logf("failed to init code executor: {}", executor.error().message());
    return 1;
  }
  const std::shared_ptr<CodeExecutor> codeExecutor = std::move(*executor);
  if (health) {
    codeExecutor->countEngineFailuresIn(std::shared_ptr<Counter>(options.stats, &options.stats->engineErrors));
    codeExecutor->countStartsIn(options.stats);
    health->watchEngine([codeExecutor](const Context& ctx) { return codeExecutor->pingEngine(ctx); });
  }
  auto runner = NewRunner(codeExecutor, std::string(kRunnerType), std::string(kVersion), config, options);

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
