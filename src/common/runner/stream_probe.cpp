/*
 * Runs one greeting exchange over gRPC's blocking API and turns the way the call ends into a
 * result. A bad address or bad credentials return before a channel exists. After that, a failed
 * connection, a refusal and a timeout all surface in the status that Finish gives once the reads
 * have run out. An assigned task outranks that status, even when the server acknowledged as well.
 */
#include "common/runner/stream_probe.h"

#include <fmt/format.h>

#include "common/auth/auth.h"
#include "common/base/text.h"
#include "common/base/try.h"
#include "common/base/uuid.h"
#include "common/runner/channel.h"
#include "common/runner/grpc_target.h"
#include "common/runner/hello.h"
#include "runner/v1/runner.grpc.pb.h"

namespace ombrel {
namespace {

namespace wire = ::solvarin::runner::v1;

wire::RunnerToServer greeting(const Config& cfg, std::string_view runnerType, std::string_view version,
                              const std::string& authorization) {
  wire::RunnerToServer msg;
  msg.set_message_id(newUUID());
  *msg.mutable_hello() = helloFromSettings(cfg, runnerType, version, authorization);
  // Must follow the assignment above, which replaces the whole hello and with it any concurrency
  // from the settings.
  msg.mutable_hello()->set_concurrency(0);
  return msg;
}

}  // namespace

Result<StreamProbe> probeStream(const Config& cfg, std::string_view runnerType, std::string_view version,
                                std::chrono::milliseconds bound) {
  ASSIGN_OR_RETURN(const GrpcTarget target, grpcTargetFromURL(cfg.URL, kStreamPath));
  ASSIGN_OR_RETURN(const auto creds, channelCredentials(target.plainText || cfg.Insecure));
  StreamProbe probe{.endpoint = target.endpoint};
  const auto channel = grpc::CreateChannel(target.target, creds);
  auto stub = wire::RunnerService::NewStub(channel);

  grpc::ClientContext ctx;
  // Covers the whole call, connecting included, so none of the blocking calls below waits much
  // beyond it.
  ctx.set_deadline(std::chrono::system_clock::now() + bound);
  const std::string authorization = formatServiceAuthorization(cfg.Token);
  if (!authorization.empty()) ctx.AddMetadata("authorization", authorization);
  auto stream = stub->Connect(&ctx);
  // A refused stream makes the write fail; Finish then tells why.
  if (stream->Write(greeting(cfg, runnerType, version, authorization))) stream->WritesDone();

  std::string assigned;
  wire::ServerToRunner in;
  // Goes on after the cancel until Read fails, so an assignment already received behind the
  // acknowledgement can still be seen.
  while (stream->Read(&in)) {
    if (in.has_task_assignment()) assigned = in.task_assignment().task_id();
    if (in.has_hello_ack()) probe.acknowledged = true;
    // Either is the answer; the stream has no more to show.
    if (!assigned.empty() || probe.acknowledged) ctx.TryCancel();
  }
  const grpc::Status status = stream->Finish();
  if (!assigned.empty()) {
    return fail(fmt::format("the server assigned task {} to a greeting that offered no workers; the task was not run",
                            quote(assigned)));
  }
  // CANCELLED counts as success only after an acknowledgement, when it comes from the cancel
  // above; otherwise it is reported as an error.
  if (status.ok() || (probe.acknowledged && status.error_code() == grpc::StatusCode::CANCELLED)) return probe;
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    // The cast drops fractions: a bound of 2500 ms is reported as 2 s.
    return fail(fmt::format("the server neither answered the greeting nor closed the stream within {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
  }
  return fail(statusError(status));
}

}  // namespace ombrel
