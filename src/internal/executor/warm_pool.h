// A pool of sandboxes made ahead of time, so that a task can start in one that
// is already running instead of waiting for a container of its own. The pool
// only keeps the counts: how a sandbox is made and discarded is its factory's.
//
// Threading: start(), claim(), ready() and stop() may be called from any
// thread. The factory is called only on the pool's own thread, one call at a
// time, never with the pool's lock held; so a task's claim never waits for a
// sandbox to be made. A claimed sandbox belongs to the claimer, who discards it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/base/event.h"
#include "common/base/mutex.h"
#include "common/metrics/runner_stats.h"
#include "internal/executor/container_cgroup.h"
#include "internal/executor/warm_counts.h"

namespace ombrel {

// A running container waiting for one task, with its own workspace.
struct WarmSandbox {
  std::string containerId;
  std::string name;       // the container's name until it is claimed
  std::string workspace;  // host path, mounted in the container
  std::int64_t pid = 0;   // of the container's main process on the host, 0: unknown
  // Whether the host shows the container's cgroup, and in it the container's
  // processes, so that the container's end and what a program leaves running
  // there can be told without the engine. Under gVisor the host shows the
  // cgroup but only gVisor's own processes.
  bool cgroupVisible = false;
  bool processesVisible = false;
  // The host folder of the sandbox's task channel, where its main process
  // waits for the program; "" when the program comes through an exec.
  std::string channel;
  // The environment the container's main process started with: the
  // program's, before the task's own. Only with a channel.
  std::vector<std::string> environment;
  // The container's memory cgroup on the host, when known.
  std::optional<MemoryCgroup> memory;
  Clock::time_point createdAt;
};

class SandboxFactory {
 public:
  virtual ~SandboxFactory() = default;
  // A ready sandbox for `language` (a canonical name), or why none can be
  // made. Ends early with an error once `ctx` ends; leaves nothing behind then.
  virtual Result<WarmSandbox> make(const Context& ctx, const std::string& language) = 0;
  // Removes the sandbox's container and workspace; reports its own failures.
  virtual void discard(const WarmSandbox& sandbox) = 0;
};

struct WarmPoolOptions {
  // A sandbox older than this is replaced, so that a changed image reaches
  // new tasks.
  Clock::duration maxAge = std::chrono::minutes(10);
  // Holds the ombrel_warm_containers gauges; may be null.
  std::shared_ptr<RunnerStats> stats;
};

class WarmPool {
 public:
  WarmPool(WarmCounts counts, std::shared_ptr<SandboxFactory> factory, WarmPoolOptions options = {});
  // Stops the pool.
  ~WarmPool();
  WarmPool(const WarmPool&) = delete;
  WarmPool& operator=(const WarmPool&) = delete;

  // Starts filling the counts in the background; once only, before stop().
  void start() EXCLUDES(threadMu_);
  // A ready sandbox of `language`, never handed out twice; nothing when none
  // is ready, at once. The pool makes a replacement in the background.
  std::optional<WarmSandbox> claim(std::string_view language) EXCLUDES(mu_);
  // Sandboxes of `language` ready now.
  int ready(std::string_view language) const EXCLUDES(mu_);
  // Waits until at least `n` sandboxes of `language` are ready; false when
  // `until` came first. For callers that need a filled pool (tests, benchmarks).
  bool awaitReady(std::string_view language, int n, Clock::time_point until) const EXCLUDES(mu_);
  // Ends a make in progress, discards every sandbox not claimed and joins the
  // pool's thread. Safe to call twice and without start().
  void stop() EXCLUDES(threadMu_, mu_);

 private:
  void run() EXCLUDES(mu_);
  int readyLocked(std::string_view language) const REQUIRES(mu_);
  // The language that lacks a sandbox, if any; empty when none does.
  std::string wanting() const REQUIRES(mu_);
  // Moves out the sandboxes past their age.
  std::vector<WarmSandbox> takeExpired(Clock::time_point now) REQUIRES(mu_);
  std::optional<Clock::time_point> nextExpiry() const REQUIRES(mu_);
  void fill(const std::string& language) EXCLUDES(mu_);
  void discard(const std::vector<WarmSandbox>& sandboxes);
  void count(const std::string& language, int delta) const;

  const WarmCounts counts_;
  const std::shared_ptr<SandboxFactory> factory_;
  const WarmPoolOptions options_;
  // Ends the factory's make at stop().
  const std::pair<Context, CancelFunc> end_ = Context::withCancel(Context::background());

  mutable Mutex mu_;
  // Raised on a claim, a stop and every change of the ready sandboxes.
  mutable CondVar changed_;
  std::map<std::string, std::deque<WarmSandbox>, std::less<>> ready_ GUARDED_BY(mu_);  // oldest first
  std::set<std::string, std::less<>> disabled_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  Mutex threadMu_ ACQUIRED_BEFORE(mu_);  // serialises start() and stop()
  std::thread thread_ GUARDED_BY(threadMu_);
};

}  // namespace ombrel
