#include "common/runner/runner.h"

#include <algorithm>
#include <string_view>
#include <tuple>

#include "common/base/logger.h"
#include "common/base/thread_tally.h"
#include "common/base/uuid.h"

namespace ombrel {

namespace {

// The loader never lets Concurrency below 1 through; guard anyway, since the
// task queue and the worker pool are sized from it.
std::int64_t workerCount(const Config& c) { return std::max<std::int64_t>(c.Concurrency, 1); }

std::string spillDir(const RunnerOptions& o, const Config& c) {
  if (!o.spillDir.empty()) return o.spillDir;
  return stateDirectory().value_or(c.ArtifactTmp);
}

}  // namespace

std::chrono::nanoseconds heartbeatInterval(std::int64_t sessionTimeoutMs) {
  using namespace std::chrono;
  // The floor keeps a tiny time-out from flooding the stream with heartbeats.
  constexpr nanoseconds kDefault = seconds(5), kShortest = milliseconds(100), kLongest = seconds(30);
  if (sessionTimeoutMs <= 0) return kDefault;
  // Anything from a minute on halves to at least the cap; checking first keeps
  // huge settings from overflowing the conversion.
  if (sessionTimeoutMs >= 60000) return kLongest;
  return std::max(nanoseconds(milliseconds(sessionTimeoutMs)) / 2, kShortest);
}

Runner::Runner(std::shared_ptr<Executor> executor, std::string runnerType, std::string version, Config config,
               RunnerOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      executor_(std::move(executor)),
      runnerType_(std::move(runnerType)),
      version_(std::move(version)),
      workers_(workerCount(config_)),
      taskQueueCapacity_(2 * workers_),
      // The start-up refuses a bad size before a runner is made.
      maxTaskBytes_(maxTaskSizeBytes(config_).value_or(kDefaultMaxTaskSize)),
      stats_(options_.stats ? options_.stats : std::make_shared<RunnerStats>()),
      ctx_(Context::background()),
      tasks_(static_cast<std::size_t>(taskQueueCapacity_)),
      outbound_(OutboundQueueOptions{.memoryLimit = options_.outboundMemoryLimit,
                                     .spillDir = spillDir(options_, config_),
          // The start-up refuses a bad size before a runner is made.
                                     .totalLimit = options_.outboundLimit.value_or(static_cast<std::size_t>(
                                         outboundLimitBytes(config_).value_or(kDefaultOutboundLimit))),
                                     .messagesGauge = &stats_->outboundMessages,
                                     .bytesGauge = &stats_->outboundBytes,
                                     .fullMicroseconds = &stats_->outboundFullMicroseconds,
                                     .mergeBytes = config_.outboundMerge.value_or(true) ? kDefaultMergeBytes : 0}),
      metrics_(std::chrono::seconds(1)) {
  std::tie(ctx_, cancel_) = Context::withCancel(Context::background());
}

Runner::~Runner() { Stop(); }

void Runner::Start() {
  executor_->start();
  threads_.reserve(static_cast<std::size_t>(workers_) + 1);
  for (std::int64_t i = 0; i < workers_; ++i) {
    threads_.emplace_back([this] {
      const ThreadTally counted;
      worker();
    });
  }
  threads_.emplace_back([this] {
    const ThreadTally counted;
    connectLoop();
  });
}

void Runner::Stop() {
  if (stopped_) return;
  stopped_ = true;
  cancel_();
  tasks_.close();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // No worker is left to call it.
  executor_->stop();
}

void Runner::enqueueOutgoing(::solvarin::runner::v1::RunnerToServer msg) {
  if (ctx_.isDone()) return;
  outbound_.Enqueue(std::make_shared<const ::solvarin::runner::v1::RunnerToServer>(std::move(msg)));
}

std::string Runner::getConnectID() const {
  ReaderMutexLock lock(connectIDMutex_);
  return connectID_;
}

void Runner::setConnectID(const std::string& id) {
  if (id.empty()) return;
  if (auto parsed = parseUUID(id); !parsed) {
    logf("Invalid connect_id format: {}", parsed.error().message());
    return;
  }
  WriterMutexLock lock(connectIDMutex_);
  connectID_ = id;
}

std::unique_ptr<Runner> NewRunner(std::shared_ptr<Executor> executor, std::string runnerType, std::string version,
                                  Config config, RunnerOptions options) {
  return std::make_unique<Runner>(std::move(executor), std::move(runnerType), std::move(version), std::move(config),
                                  std::move(options));
}

}  // namespace ombrel
