// The session side of Runner: dialling, the greeting, the sender and heartbeat
// threads of each stream, the receive loop and the reconnect delays.
#include <grpcpp/grpcpp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/auth/auth.h"
#include "common/base/logger.h"
#include "common/base/thread_tally.h"
#include "common/base/text.h"
#include "common/runner/grpc_target.h"
#include "common/runner/runner.h"
#include "common/runner/wire_time.h"
#include "runner/v1/runner.grpc.pb.h"

namespace ombrel {

namespace wire = ::solvarin::runner::v1;
using Stream = grpc::ClientReaderWriter<wire::RunnerToServer, wire::ServerToRunner>;

// Every write on one stream, from any thread, goes through here.
class Runner::StreamWriter {
 public:
  explicit StreamWriter(Stream& stream) : stream_(stream) {}
  // `more`: another message follows at once, so gRPC may hold this one back
  // and send both in one flush. The last of a run must be written without it.
  bool write(const wire::RunnerToServer& msg, bool more = false) {
    grpc::WriteOptions options;
    if (more) options.set_buffer_hint();
    MutexLock lock(sendMu_);
    return stream_.Write(msg, options);
  }

 private:
  Mutex sendMu_;  // the stream's send lock
  Stream& stream_ GUARDED_BY(sendMu_);
};

namespace {

constexpr std::string_view kStreamPath = "/api/v1/runner-stream";

std::string_view statusCodeName(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",           "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",   "OutOfRange",
      "Unimplemented", "Internal",        "Unavailable",       "DataLoss",        "Unauthenticated"};
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

Error statusError(const grpc::Status& s) {
  if (s.ok()) return Error("stream closed by the server");
  return Error(fmt::format("rpc error: code = {} desc = {}", statusCodeName(s.error_code()), s.error_message()),
               s.error_code() == grpc::StatusCode::CANCELLED ? Error::Kind::Canceled : Error::Kind::Other);
}

// Reads what is left so that Finish may be called, then returns why the call ended.
Error finishCall(Stream& stream) {
  wire::ServerToRunner discard;
  while (stream.Read(&discard)) {
  }
  return statusError(stream.Finish());
}

// gRPC reads its own default roots; SSL_CERT_FILE lets operators (and tests)
// name the CA bundle instead.
Result<std::shared_ptr<grpc::ChannelCredentials>> channelCredentials(bool insecure) {
  if (insecure) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions opts;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream pem;
    if (!(in && pem << in.rdbuf())) return fail(fmt::format("cannot read SSL_CERT_FILE {}", quote(file)));
    opts.pem_root_certs = pem.str();
  }
  return grpc::SslCredentials(opts);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string userName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return found->pw_name;
}

// Keeps the low 32 bits, as the wire fields are 32 bits wide.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

void Runner::connectLoop() {
  auto delay = options_.reconnectBaseDelay;
  for (bool first = true; !ctx_.isDone(); first = false) {
    if (!first) stats_->streamReconnects.add();
    bool heard = false;
    const Error err = connectOnce(heard);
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
  const auto channel = grpc::CreateChannel(target->target, *creds);
  logf("Connected to runner stream endpoint: {} (target={} insecure={})", target->endpoint, target->target,
       boolText(insecure));

  const std::string authorization = formatServiceAuthorization(config_.Token);
  grpc::ClientContext call;
  if (!authorization.empty()) call.AddMetadata("authorization", authorization);
  // Ends the call as soon as the root context ends, so that Stop never waits on
  // a blocked read or write. TryCancel never blocks: it only marks the call.
  const EventCallback cancelOnStop(ctx_.done(), [&call] { call.TryCancel(); });
  auto stub = wire::RunnerService::NewStub(channel);
  const auto stream = stub->Connect(&call);
  StreamWriter writer(*stream);

  wire::RunnerToServer hello;
  *hello.mutable_hello() = buildHello(authorization);
  if (!writer.write(hello)) return finishCall(*stream);
  stats_->streamUp();

  Event done;  // raised by whichever of the three loops sees the stream end first
  const auto interval = options_.heartbeatInterval.value_or(heartbeatInterval(config_.SessionTimeout));
  std::jthread sender([&] {
    const ThreadTally counted;
    senderLoop(writer, done);
  });
  std::jthread heartbeat([&] {
    const ThreadTally counted;
    heartbeatLoop(writer, done, interval);
  });

  wire::ServerToRunner in;
  while (stream->Read(&in)) {
    heardFromServer = true;
    handleIncoming(in);
  }
  stats_->streamDown();
  done.set();
  // Finish must not run beside a write, and the next stream's sender must not
  // start before this one has let go of the head of the queue.
  sender.join();
  heartbeat.join();
  return finishCall(*stream);
}

void Runner::senderLoop(StreamWriter& writer, Event& done) {
  for (;;) {
    if (done.isSet() || ctx_.isDone()) return;
    if (auto msg = outbound_.Peek()) {
      // Only this loop takes messages out, so a second one now is still there
      // for the next write, which flushes.
      if (!writer.write(*msg, outbound_.size() > 1)) {
        done.set();  // the message stays at the head for the next stream
        return;
      }
      outbound_.PopFront();
      continue;
    }
    if (outbound_.notifier().waitAny({&done, &ctx_.done()}) != 0) return;
  }
}

void Runner::heartbeatLoop(StreamWriter& writer, Event& done, std::chrono::nanoseconds interval) {
  auto next = Clock::now() + interval;
  for (;;) {
    if (waitAny({&done, &ctx_.done()}, next) >= 0) return;
    wire::RunnerToServer beat;
    *beat.mutable_heartbeat()->mutable_time() = wireNow();
    if (!writer.write(beat)) {
      done.set();
      return;
    }
    // Like a ticker, skip the beats that a slow write made us miss.
    const auto now = Clock::now();
    do next += interval;
    while (next <= now);
  }
}

void Runner::handleIncoming(const wire::ServerToRunner& msg) {
  switch (msg.payload_case()) {
    case wire::ServerToRunner::kHelloAck:
      setConnectID(msg.hello_ack().connect_id());
      break;
    case wire::ServerToRunner::kTaskAssignment:
      handleTaskAssignment(msg.task_assignment());
      break;
    case wire::ServerToRunner::kStopTask:
      handleStopTask(msg.stop_task());
      break;
    case wire::ServerToRunner::kTelemetryRequest:
      handleTelemetryRequest(msg.telemetry_request());
      break;
    case wire::ServerToRunner::kError:
      logf("server stream error: code={} message={} details={}", msg.error().code(), msg.error().message(),
           msg.error().details());
      break;
    default:  // heartbeat, ack and empty messages need nothing
      break;
  }
}

wire::Hello Runner::buildHello(const std::string& authorization) const {
  wire::Hello h;
  h.set_connect_id(getConnectID());
  h.set_runner_type(runnerType_);
  h.set_version(version_);
  h.set_tags(config_.Tags);
  h.set_description(config_.Description);
  h.set_session_timeout_ms(low32(config_.SessionTimeout));
  h.set_concurrency(low32(config_.Concurrency));
  h.set_token(authorization);
  h.set_url(config_.URL);
  h.set_insecure(config_.Insecure);
  h.set_name(config_.Name);
  h.set_untagged(config_.Untagged.value_or(true));
  h.set_temporary(config_.Temporary);
  h.set_os("linux");
  h.set_hostname(hostName());
  h.set_username(userName());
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
