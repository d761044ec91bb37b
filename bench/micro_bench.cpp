// ombrel-bench-micro: the runner's hot paths under Google Benchmark, each beside
// its budget or a baseline run in the same process. Besides the usual console
// output, `-md PATH` writes a Markdown table of the medians.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base/uuid.h"
#include "common/metrics/metrics_collector.h"
#include "common/runner/outbound_queue.h"
#include "common/runner/wire_time.h"
#include "internal/executor/docker/frame_demuxer.h"

namespace {

namespace wire = ::solvarin::runner::v1;

// What the stage reads from the attach connection at a time.
constexpr std::size_t kReadSize = std::size_t{32} * 1024;
constexpr std::size_t kStreamSize = 64 << 20;

// A multiplexed stream of `frameSize`-byte stdout frames, kStreamSize long.
std::string muxedStream(std::size_t frameSize) {
  std::string out;
  out.reserve(kStreamSize + kStreamSize / frameSize * 8 + 8);
  std::string payload(frameSize, 'x');
  while (out.size() < kStreamSize) {
    const auto n = static_cast<std::uint32_t>(frameSize);
    const char header[8] = {1,
                            0,
                            0,
                            0,
                            static_cast<char>(n >> 24),
                            static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    out.append(header, 8);
    out += payload;
  }
  return out;
}

void BM_FrameDemuxer(benchmark::State& state) {
  const auto stream = muxedStream(static_cast<std::size_t>(state.range(0)));
  std::size_t delivered = 0;
  for (auto _ : state) {
    ombrel::FrameDemuxer demux([&](std::uint8_t, std::string_view p) {
      benchmark::DoNotOptimize(p.data());
      delivered += p.size();
    });
    for (std::size_t off = 0; off < stream.size(); off += kReadSize)
      demux.feed(std::string_view(stream).substr(off, kReadSize));
  }
  benchmark::DoNotOptimize(delivered);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FrameDemuxer)->Arg(4 << 10)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Baseline: copying the same bytes out of the same 32 KiB pieces once, which
// is what a demultiplexer that must reassemble a frame cannot beat.
void BM_MemcpyBaseline(benchmark::State& state) {
  const auto stream = muxedStream(1 << 20);
  std::vector<char> dst(kReadSize);
  for (auto _ : state) {
    for (std::size_t off = 0; off < stream.size(); off += kReadSize) {
      const auto n = std::min(kReadSize, stream.size() - off);
      std::memcpy(dst.data(), stream.data() + off, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);

// Builds a task_log message the way the dispatcher does and queues it.
void enqueueTaskLog(ombrel::outboundQueue& q, const std::string& taskID, const std::string& chunk) {
  wire::RunnerToServer msg;
  msg.set_message_id(ombrel::newUUID());
  auto* log = msg.mutable_task_log();
  log->set_task_id(taskID);
  log->set_stream(wire::TASK_STREAM_STDOUT);
  log->set_data(chunk);
  *log->mutable_time() = ombrel::wireNow();
  q.Enqueue(std::make_shared<const wire::RunnerToServer>(std::move(msg)));
}

// Building a task_log message as the dispatcher does and queueing it for the
// sender; the sender's side (PopFront) runs outside the timing.
void BM_TaskLogEnqueue(benchmark::State& state) {
  ombrel::outboundQueue q;
  const std::string taskID = ombrel::newUUID();
  const std::string chunk(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    enqueueTaskLog(q, taskID, chunk);
    state.PauseTiming();
    q.PopFront();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TaskLogEnqueue)->Arg(64)->Arg(32 << 10)->Unit(benchmark::kNanosecond);

// The same with the queue drained in batches, so that no pause/resume timer
// overhead is counted; a few entries stay in the queue, as they do while the
// sender writes.
void BM_TaskLogEnqueueBatched(benchmark::State& state) {
  ombrel::outboundQueue q;
  const std::string taskID = ombrel::newUUID();
  const std::string chunk(static_cast<std::size_t>(state.range(0)), 'x');
  std::size_t n = 0;
  for (auto _ : state) {
    enqueueTaskLog(q, taskID, chunk);
    if (++n % 64 == 0)
      while (q.Peek()) q.PopFront();
  }
}
BENCHMARK(BM_TaskLogEnqueueBatched)->Arg(64)->Arg(32 << 10)->Unit(benchmark::kNanosecond);

void BM_MetricsCollectCached(benchmark::State& state) {
  ombrel::MetricsCollector collector(std::chrono::hours(1));
  collector.Collect(0, 0, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(collector.Collect(1, 2, 3, 4));
}
BENCHMARK(BM_MetricsCollectCached)->Unit(benchmark::kNanosecond);

void BM_MetricsCollectFresh(benchmark::State& state) {
  ombrel::MetricsCollector collector(std::chrono::nanoseconds(0));
  for (auto _ : state) benchmark::DoNotOptimize(collector.Collect(1, 2, 3, 4));
}
BENCHMARK(BM_MetricsCollectFresh)->Unit(benchmark::kMicrosecond);

// Keeps the median aggregates for the Markdown table.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  struct Figure {
    double realNs = 0;          // per iteration
    double bytesPerSecond = 0;  // 0 when not counted
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      Figure f;
      f.realNs = run.GetAdjustedRealTime() * multiplier(run.time_unit);
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) f.bytesPerSecond = it->second;
      // With repetitions the median replaces the single runs.
      if (run.run_type == Run::RT_Aggregate || !figures_.contains(run.run_name.str())) figures_[run.run_name.str()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, Figure>& figures() const { return figures_; }

 private:
  static double multiplier(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
  std::map<std::string, Figure> figures_;
};

std::string markdown(const std::map<std::string, MedianCollector::Figure>& f) {
  auto get = [&](const std::string& name) { return f.contains(name) ? f.at(name) : MedianCollector::Figure{}; };
  auto gbps = [](const MedianCollector::Figure& x) { return x.bytesPerSecond / 1e9; };
  std::string out = "## Micro benchmarks (Google Benchmark, medians of repetitions, randomly interleaved)\n\n";
  out += "| what | median | baseline or budget | ratio | budget met |\n|---|---|---|---|---|\n";
  const auto memcpy = get("BM_MemcpyBaseline");
  for (const char* size : {"4096", "32768", "1048576"}) {
    const auto d = get(std::string("BM_FrameDemuxer/") + size);
    out += fmt::format(
        "| frame demultiplexer, {} B frames in 32 KiB reads | {:.2f} GB/s | memcpy of the same pieces "
        "{:.2f} GB/s; budget 2 GB/s | {:.2f}x memcpy, {:.2f}x budget | {} |\n",
        size, gbps(d), gbps(memcpy), gbps(d) / gbps(memcpy), gbps(d) / 2,
        std::string(size) == "4096" ? (gbps(d) >= 2 ? "yes" : "no (small frames, no budget)")
                                    : (gbps(d) >= 2 ? "yes" : "**no**"));
  }
  for (const char* name : {"BM_TaskLogEnqueueBatched/64", "BM_TaskLogEnqueueBatched/32768", "BM_TaskLogEnqueue/64",
                           "BM_TaskLogEnqueue/32768"}) {
    const auto t = get(name);
    out += fmt::format("| build + queue a `task_log` ({}) | {:.0f} ns | budget 2000 ns | {:.2f}x budget | {} |\n", name,
                       t.realNs, t.realNs / 2000, t.realNs < 2000 ? "yes" : "**no**");
  }
  const auto cached = get("BM_MetricsCollectCached"), fresh = get("BM_MetricsCollectFresh");
  out += fmt::format("| `MetricsCollector::Collect`, cached | {:.0f} ns | budget 2000 ns | {:.2f}x budget | {} |\n",
                     cached.realNs, cached.realNs / 2000, cached.realNs < 2000 ? "yes" : "**no**");
  out += fmt::format("| `MetricsCollector::Collect`, fresh | {:.1f} µs | budget 200 µs | {:.2f}x budget | {} |\n",
                     fresh.realNs / 1000, fresh.realNs / 200000, fresh.realNs < 200000 ? "yes" : "**no**");
  out +=
      "\nThe unbatched `task_log` rows pause the timer around each removal; Google Benchmark's pause costs "
      "a few hundred ns of its own, so the batched rows are the figure to read.\n\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mdPath;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "-md" && i + 1 < argc) {
      mdPath = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!mdPath.empty()) std::ofstream(mdPath) << markdown(reporter.figures());
  return 0;
}
