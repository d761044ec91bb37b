// The session side of Runner: dialling, the greeting, the stream's writes and
// reads, the heartbeat thread of each stream and the reconnect delays.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/auth/auth.h"
#include "common/base/logger.h"
#include "common/base/text.h"
#include "common/base/thread_tally.h"
#include "common/runner/channel.h"
#include "common/runner/grpc_target.h"
#include "common/runner/hello.h"
#include "common/runner/runner.h"
#include "common/runner/wire_mappings.h"
#include "common/runner/wire_time.h"
#include "runner/v1/runner.grpc.pb.h"

namespace ombrel {

namespace {

// Wide room above max_task_size: an assignment over it must still arrive, to be
// answered "failed" with its size, whatever else the server put around it. Only
// a message beyond this is refused by the transport, which ends the stream.
constexpr std::int64_t kLeastRoomAboveMaxTaskSize = std::int64_t{16} << 20;

int receiveLimit(std::int64_t maxTaskBytes) {
  const std::int64_t room = std::max(maxTaskBytes * 4, maxTaskBytes + kLeastRoomAboveMaxTaskSize);
  return static_cast<int>(std::min<std::int64_t>(room, INT_MAX));
}

// gRPC's words for a message over our own receive limit, as against a server
// that refused something the runner sent.
bool tooLargeToReceive(const Error& err, int limit) {
  const std::string& m = err.message();
  return m.find("Received message larger than max (") != std::string::npos &&
         m.find(fmt::format(" vs. {})", limit)) != std::string::npos;
}

// What stays kept of the messages written on a stream before its first
// acknowledgement: with a server known to acknowledge, as much as may be
// unacknowledged at a time; else enough to say what a break may have cost.
// A quarter of the queue's cap at most, since what is kept counts against it
// and must leave room for what waits.
std::size_t keptBeforeAck(bool serverAcknowledges, std::size_t memoryLimit, std::size_t queueLimit) {
  constexpr std::size_t kWithout = std::size_t{4} << 20;
  const std::size_t kept = serverAcknowledges ? memoryLimit : kWithout;
  return queueLimit > 0 ? std::min(kept, queueLimit / 4) : kept;
}

}  // namespace

// One stream with the control server, on gRPC's callback API. Whichever thread
// finds the stream idle starts the next write itself: a task's output goes out
// on the thread that read it, and a finished write starts the one after it, so
// no message waits for a sender thread to wake. One write is in flight at a
// time; the hello goes first, then heartbeats as they fall due and the queue in
// order. A queued message leaves the waiting part of the queue only once its
// write succeeded; it is then kept as sent. Once the server acknowledges on
// this stream, sent messages stay until an acknowledgement covers them, and
// at most the outbound memory limit of them is unacknowledged at a time.
class Runner::StreamReactor final : public grpc::ClientBidiReactor<wire::RunnerToServer, wire::ServerToRunner> {
 public:
  StreamReactor(Runner& runner, wire::RunnerToServer hello) : runner_(runner), hello_(std::move(hello)) {}

  grpc::ClientContext& context() { return call_; }

  void start(wire::RunnerService::Stub& stub) {
    stub.async()->Connect(&call_, this);
    // Keeps OnDone away while threads outside gRPC may still start a write.
    AddHold();
    StartRead(&in_);
    pump();
    StartCall();
  }

  // Starts the next write unless one is in flight or the stream is ending.
  void pump() EXCLUDES(mu_) {
    const wire::RunnerToServer* next = nullptr;
    {
      MutexLock lock(mu_);
      if (writing_ != Writing::None || ending_) return;
      if (!helloSent_) {
        writing_ = Writing::Hello;
        next = &hello_;
      } else if (beatDue_) {
        beatDue_ = false;
        *beat_.mutable_heartbeat()->mutable_time() = wireNow();
        writing_ = Writing::Beat;
        next = &beat_;
      } else {
        // A server that acknowledges gets no further than it has confirmed.
        if (acked_ && runner_.outbound_.sentBytes() >= runner_.options_.outboundMemoryLimit) return;
        current_ = runner_.outbound_.Peek();
        if (!current_) return;
        writing_ = Writing::Queued;
        next = current_.get();
      }
    }
    // Outside the lock: the completion may run on this thread before the call returns.
    StartWrite(next);
  }

  void beat() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      beatDue_ = true;  // a beat still waiting is not doubled
    }
    pump();
  }

  void OnWriteDone(bool ok) override EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (ok && writing_ == Writing::Hello) {
        helloSent_ = true;
        if (!readsEnded_) runner_.stats_->streamUp();
      }
      // Moved before the write slot frees, so no other thread sends it again.
      if (ok && writing_ == Writing::Queued) {
        runner_.outbound_.markSent();
        if (!acked_)
          runner_.outbound_.forgetSentBeyond(keptBeforeAck(runner_.serverAcknowledges_.load(),
                                                           runner_.options_.outboundMemoryLimit,
                                                           runner_.outbound_.totalLimit()));
      }
      current_.reset();  // a failed one stays at the head for the next stream
      writing_ = Writing::None;
      if (!ok) ending_ = true;
    }
    settle();
    pump();
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      heard_ = true;
      if (in_.has_ack()) acknowledged(in_.ack().ack_message_id());
      runner_.handleIncoming(in_);
      StartRead(&in_);
      return;
    }
    {
      MutexLock lock(mu_);
      // Up and down under one lock, so the gauge never sees them crossed.
      if (helloSent_) runner_.stats_->streamDown();
      readsEnded_ = ending_ = true;
    }
    settle();
  }

  void OnDone(const grpc::Status& status) override {
    status_ = status;
    finished_.set();
  }

  const Event& finished() const { return finished_; }
  // Whether the server acknowledged anything on this stream.
  bool acked() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return acked_;
  }
  // After finished(): why the call ended, and whether the server said anything.
  Error result() const { return statusError(status_); }
  bool heard() const { return heard_; }

 private:
  enum class Writing { None, Hello, Beat, Queued };

  void acknowledged(const std::string& messageID) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      acked_ = true;
    }
    // A server that acknowledged once is expected to on later streams too:
    // they keep what they write from the start.
    runner_.serverAcknowledges_ = true;
    runner_.outbound_.acknowledge(messageID);
    pump();  // the window may have room again
  }

  // Lets gRPC end the call once no write is in flight and none will start.
  void settle() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!ending_ || writing_ != Writing::None || holdReleased_) return;
      holdReleased_ = true;
    }
    RemoveHold();
  }

  Runner& runner_;
  grpc::ClientContext call_;
  const wire::RunnerToServer hello_;
  wire::ServerToRunner in_;  // the read callbacks only, one at a time
  bool heard_ = false;
  grpc::Status status_;
  Event finished_;

  mutable Mutex mu_;
  Writing writing_ GUARDED_BY(mu_) = Writing::None;
  bool helloSent_ GUARDED_BY(mu_) = false;
  bool readsEnded_ GUARDED_BY(mu_) = false;
  bool beatDue_ GUARDED_BY(mu_) = false;
  bool ending_ GUARDED_BY(mu_) = false;
  bool holdReleased_ GUARDED_BY(mu_) = false;
  bool acked_ GUARDED_BY(mu_) = false;
  wire::RunnerToServer beat_ GUARDED_BY(mu_);
  outboundQueue::Message current_ GUARDED_BY(mu_);  // the queued message in flight
};

void Runner::connectLoop() {
  auto delay = options_.reconnectBaseDelay;
  for (bool first = true; !ctx_.isDone(); first = false) {
    if (!first) stats_->streamReconnects.add();
    bool heard = false;
    const Error err = connectOnce(heard);
    // gRPC ends the whole call over one message beyond the limit; say plainly
    // what was lost, since the server only sees the stream go.
    if (const int limit = receiveLimit(maxTaskBytes_); tooLargeToReceive(err, limit)) {
      logf(
          "A message from the server was dropped unread: it is larger than the {} bytes this runner receives "
          "(four times max_task_size of {} bytes, and at least 16 MiB above it); a task in it gets no status",
          limit, maxTaskBytes_);
    }
    logf("gRPC stream disconnected: {}", err.message());
    // A stream that the server talked on was a working connection: start the
    // back-off afresh rather than punish a long-lived runner for old failures.
    if (heard) delay = options_.reconnectBaseDelay;
    if (ctx_.sleepFor(delay)) return;
    delay = std::min(delay * 2, options_.reconnectMaxDelay);
  }
}

Error Runner::connectOnce(bool& heardFromServer) {
  auto target = grpcTargetFromURL(config_.URL, kStreamPath);
  if (!target) return target.error();
  const bool insecure = target->plainText || config_.Insecure;
  auto creds = channelCredentials(insecure);
  if (!creds) return creds.error();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(receiveLimit(maxTaskBytes_));
  const auto channel = grpc::CreateCustomChannel(target->target, *creds, args);
  logf("Connected to runner stream endpoint: {} (target={} insecure={})", target->endpoint, target->target,
       boolText(insecure));

  const std::string authorization = formatServiceAuthorization(config_.Token);
  wire::RunnerToServer hello;
  *hello.mutable_hello() = buildHello(authorization);
  StreamReactor stream(*this, std::move(hello));
  if (!authorization.empty()) stream.context().AddMetadata("authorization", authorization);
  // Ends the call as soon as the root context ends, so that Stop never waits on
  // a blocked read or write. TryCancel never blocks: it only marks the call.
  const EventCallback cancelOnStop(ctx_.done(), [&stream] { stream.context().TryCancel(); });
  auto stub = wire::RunnerService::NewStub(channel);
  stream.start(*stub);
  // What is queued already follows the hello: its completion pumps the queue.
  outbound_.setListener([&stream] { stream.pump(); });
  // A message queued after that completion but before the listener was in
  // place had no pump of its own, and would wait for the next heartbeat.
  stream.pump();

  const auto interval = options_.heartbeatInterval.value_or(heartbeatInterval(config_.SessionTimeout));
  std::jthread heartbeat([&] {
    const ThreadTally counted;
    heartbeatLoop(stream, interval);
  });
  stream.finished().wait();
  // Waits out a pump under way; after the end a pump starts nothing anyway.
  outbound_.setListener(nullptr);
  heartbeat.join();
  heardFromServer = stream.heard();
  settleSent(stream.acked() || serverAcknowledges_.load());
  return stream.result();
}

void Runner::settleSent(bool serverAcknowledges) {
  if (serverAcknowledges) {
    // They go first on the next stream, right after its hello, with the IDs
    // they had, so that the server can drop what it already has.
    if (const auto again = outbound_.resendSent(); again.messages > 0)
      logf("gRPC stream: {} message(s) ({} bytes) not yet acknowledged by the server will be sent again",
           again.messages, again.bytes);
    return;
  }
  const auto lost = outbound_.forgetSent();
  if (lost.messages > 0)
    logf(
        "gRPC stream: up to {} message(s) ({} bytes) written just before the stream ended may not have reached the "
        "server, which does not acknowledge messages",
        lost.messages, lost.bytes);
}

void Runner::heartbeatLoop(StreamReactor& stream, std::chrono::nanoseconds interval) {
  auto next = Clock::now() + interval;
  for (;;) {
    if (waitAny({&stream.finished(), &ctx_.done()}, next) >= 0) return;
    stream.beat();
    // Like a ticker, skip the beats that a slow stream made us miss.
    const auto now = Clock::now();
    do next += interval;
    while (next <= now);
  }
}

void Runner::handleIncoming(wire::ServerToRunner& msg) {
  switch (msg.payload_case()) {
    case wire::ServerToRunner::kHelloAck: setConnectID(msg.hello_ack().connect_id()); break;
    case wire::ServerToRunner::kTaskAssignment: handleTaskAssignment(*msg.mutable_task_assignment()); break;
    case wire::ServerToRunner::kStopTask: handleStopTask(msg.stop_task()); break;
    case wire::ServerToRunner::kTelemetryRequest: handleTelemetryRequest(msg.telemetry_request()); break;
    case wire::ServerToRunner::kError:
      logf("server stream error: code={} message={} details={}", msg.error().code(), msg.error().message(),
           msg.error().details());
      break;
    default:  // heartbeat, ack and empty messages need nothing
      break;
  }
}

wire::Hello Runner::buildHello(const std::string& authorization) const {
  wire::Hello h = helloFromSettings(config_, runnerType_, version_, authorization);
  h.set_connect_id(getConnectID());
  for (auto& declared : variableSpecs()) *h.add_variables() = std::move(declared);
  return h;
}

std::vector<wire::VariableSpec> Runner::variableSpecs() const {
  std::vector<wire::VariableSpec> out;
  const auto* provider = dynamic_cast<const VariableProvider*>(executor_.get());
  if (!provider) return out;
  for (const auto& v : provider->Variables()) {
    if (isBlank(v.Name)) continue;
    wire::VariableSpec& w = out.emplace_back();
    w.set_name(v.Name);
    w.set_description(v.Description);
    w.set_required(v.Required);
    w.set_type(toWireVariableType(v.Type));
  }
  return out;
}

}  // namespace ombrel
